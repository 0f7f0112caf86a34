/*
 * Reduces the body of a SIP INFO to one key: dtmfFromInfo picks the text by content type, and key
 * reads it as a character or an event number.
 */
#include "DtmfInfo.h"

#include <QList>

namespace {

std::optional<char> key(QByteArray text)
{
    text = text.trimmed().toUpper();
    if (text.size() == 1 && QByteArray("0123456789*#ABCD").contains(text[0]))
        return text[0];
    bool ok = false;
    const int event = text.toInt(&ok);
    // The event number is the index into the string: 10 gives '*', 11 gives '#', 15 gives 'D', and
    // 16 gives nothing.
    if (ok && event >= 0 && event <= 15)
        return "0123456789*#ABCD"[event];
    return std::nullopt;
}

} // namespace

std::optional<char> dtmfFromInfo(const QString &contentType, const QByteArray &body)
{
    const QString type = contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    if (type == QLatin1String("application/dtmf"))
        return key(body);
    if (type != QLatin1String("application/dtmf-relay"))
        return std::nullopt;
    // The first Signal line decides, even if it names no key. Splitting at '\n' leaves a '\r' on
    // the line, which key trims.
    for (const QByteArray &line : body.split('\n')) {
        const auto eq = line.indexOf('=');
        if (eq > 0 && line.left(eq).trimmed().toLower() == "signal")
            return key(line.mid(eq + 1));
    }
    return std::nullopt;
}
