// The library's text code page: bytes read back as they were written, but for the five
// bytes the page leaves undefined; any text becomes one byte per character.
#include "FuzzCheck.h"

#include "AnsiText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString text = AnsiText::decode(bytes);
    FUZZ_CHECK(text.size() == bytes.size());
    const QByteArray again = AnsiText::encode(text);
    FUZZ_CHECK(again.size() == bytes.size());
    for (qsizetype i = 0; i < bytes.size(); ++i)
        FUZZ_CHECK(again[i] == bytes[i] || (again[i] == '?' && text[i] == QChar(0xFFFD)));

    // The same bytes taken as UTF-16: one byte for each character, surrogate pairs included.
    const QString any = QString::fromUtf16(reinterpret_cast<const char16_t *>(data), qsizetype(size / 2));
    qsizetype characters = 0;
    for (qsizetype i = 0; i < any.size(); ++i, ++characters) {
        if (any[i].isHighSurrogate() && i + 1 < any.size() && any[i + 1].isLowSurrogate())
            ++i;
    }
    FUZZ_CHECK(AnsiText::encode(any).size() == characters);
    return 0;
}
