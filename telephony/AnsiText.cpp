/*
 * Converts between Windows-1252 bytes and QString with one table for the range where the code page
 * departs from Latin-1. decode() indexes the table by byte and encode() searches it by character;
 * outside that range byte and character have the same value.
 */
#include "AnsiText.h"

#include <array>

namespace {

// Windows-1252 differs from Latin-1 only in 0x80..0x9F; 0 marks the five unused bytes.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

} // namespace

namespace AnsiText {

QString decode(QByteArrayView bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        // char may be signed: without the cast, byte 0xE9 would be negative and miss the range
        // test.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 && b < 0xA0)
            text.append(kHigh[b - 0x80] ? QChar(kHigh[b - 0x80]) : QChar(0xFFFD));
        else
            text.append(QChar(b));
    }
    return text;
}

QByteArray encode(const QString &text)
{
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        char out = '?';
        // A character beyond the 16-bit range is two code units and one character.
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode()))
            ++i;
        // U+0080 to U+009F are left out here: the table does not hold them, so they end as '?'.
        if (u < 0x80 || (u >= 0xA0 && u < 0x100)) {
            out = static_cast<char>(u);
        } else {
            // The position gives the byte: the euro sign is at 0, hence 0x80. A surrogate is not
            // in the table, so its pair stays one '?'.
            for (std::size_t k = 0; k < kHigh.size(); ++k) {
                if (kHigh[k] != 0 && kHigh[k] == u) {
                    out = static_cast<char>(0x80 + k);
                    break;
                }
            }
        }
        bytes.append(out);
    }
    return bytes;
}

} // namespace AnsiText
