/*
 * Splits a TCP or TLS byte stream into SIP messages as segments arrive, keeping its place between
 * calls. Each feed walks the segment through three states: between messages, where CRLF pairs are
 * skipped, then headers, gathered until the blank line, then a body counted down without being
 * stored. The header block goes to length, whose answer sets the size of the body. Segments must
 * be fed in stream order, since a message, or even a line end, may be cut anywhere. An unusable
 * length or an overlong header block stops the stream for good, because the start of the next
 * message can no longer be found.
 */
#include "StreamFramer.h"

#include <QList>

namespace {

// The end of a header block as libre's parser finds it: a LF, CRs, another LF.
qsizetype endOfHeaders(const QByteArray &block, qsizetype from)
{
    for (qsizetype i = std::max<qsizetype>(from, 0); i < block.size(); ++i) {
        if (block[i] != '\n')
            continue;
        qsizetype j = i + 1;
        while (j < block.size() && block[j] == '\r')
            ++j;
        // For "A\r\n\r\n" the first LF is at 2, the CR at 3 and the second LF at 4, so 5 is
        // returned: the size of the block, blank line included.
        if (j < block.size() && block[j] == '\n')
            return j + 1;
    }
    return -1;
}

} // namespace

// Gives the body size from 0 to Cap, or -1 with the reason in why, which must not be null.
std::int64_t StreamFramer::length(const QByteArray &headers, QString *why)
{
    // Header lines, a folded line joined to the one before it.
    QList<QByteArray> lines;
    for (const QByteArray &raw : headers.split('\n')) {
        QByteArray line = raw;
        while (line.endsWith('\r'))
            line.chop(1);
        if (!lines.isEmpty() && !line.isEmpty() && (line[0] == ' ' || line[0] == '\t'))
            lines.last() += ' ' + line.trimmed();
        else
            lines << line;
    }
    QList<QByteArray> lengths;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed().toLower();
        // "l" is the compact form of the name in SIP.
        if (name == "content-length" || name == "l")
            lengths << lines[i].mid(colon + 1).trimmed();
    }
    const auto refuse = [why](const QString &reason) {
        *why = reason;
        return std::int64_t(-1);
    };
    if (lengths.isEmpty())
        return refuse(QStringLiteral("sem Content-Length, que um fluxo TCP ou TLS exige"));
    // Repeats are accepted only when their text is identical: "5" and "05" are refused.
    if (lengths.count(lengths.first()) != lengths.size())
        return refuse(QStringLiteral("Content-Length dado %1 vezes, com valores diferentes").arg(lengths.size()));
    const QByteArray &text = lengths.first();
    // Ten digits at most keep toLongLong from overflowing; a sign fails the digit test below.
    bool digits = !text.isEmpty() && text.size() <= 10;
    for (char c : text)
        digits = digits && c >= '0' && c <= '9';
    if (!digits)
        return refuse(QStringLiteral("Content-Length \"%1\" não é um número")
                          .arg(QString::fromLatin1(text.left(40)).toHtmlEscaped()));
    const std::int64_t n = text.toLongLong();
    if (n > Cap)
        return refuse(QStringLiteral("Content-Length %1 passa do limite de %2 bytes de uma mensagem").arg(n).arg(Cap));
    return n;
}

StreamFramer::Fed StreamFramer::feed(const char *data, std::size_t size)
{
    Fed fed;
    if (m_stopped) {
        fed.bad = true;
        fed.why = QStringLiteral("o fluxo já parou");
        return fed;
    }
    std::size_t at = 0;
    while (at < size) {
        switch (m_state) {
        case State::Between:
            // CRLF keep-alives, skipped in pairs as libre skips them.
            if (m_pendingCr) {
                // The CR was no keep-alive, so it is put back as the first byte of the headers;
                // the current byte is not consumed and is read again in the new state.
                if (data[at] != '\n') {
                    m_pendingCr = false;
                    m_headers = "\r";
                    m_state = State::Headers;
                    continue;
                }
                m_pendingCr = false;
                ++at;
                fed.good = at;
            } else if (data[at] == '\r') {
                m_pendingCr = true;
                ++at;
                fed.good = at;
            } else {
                m_state = State::Headers;
                m_headers.clear();
            }
            break;
        case State::Headers: {
            const qsizetype before = m_headers.size();
            // Bounds what is held to Cap plus 4 bytes, however large the segment.
            const std::size_t take = std::min<std::size_t>(size - at, std::size_t(Cap) + 4 - std::size_t(before));
            m_headers.append(data + at, qsizetype(take));
            // The end may have begun before this segment: a LF and a run of CRs.
            qsizetype from = before;
            while (from > 0 && m_headers[from - 1] == '\r')
                --from;
            if (from > 0 && m_headers[from - 1] == '\n')
                --from;
            const qsizetype end = endOfHeaders(m_headers, from);
            if (end < 0) {
                at += take;
                if (m_headers.size() > Cap) {
                    fed.bad = true;
                    fed.why = QStringLiteral("cabeçalhos de mais de %1 bytes").arg(Cap);
                    fed.headers = m_headers.left(Cap);
                    m_stopped = true;
                    return fed;
                }
                break;
            }
            // Only this segment's share is consumed: with 300 bytes held before and the end at
            // 302, at moves by 2, and what follows is body or the next message.
            at += std::size_t(end - before);
            QString why;
            const std::int64_t body = length(m_headers.left(end), &why);
            if (body < 0) {
                fed.bad = true;
                fed.why = why;
                fed.headers = m_headers.left(end);
                m_stopped = true;
                return fed;
            }
            m_bodyLeft = body;
            m_state = State::Body;
            break;
        }
        case State::Body: {
            const std::size_t take = std::min<std::size_t>(size - at, std::size_t(m_bodyLeft));
            at += take;
            m_bodyLeft -= std::int64_t(take);
            break;
        }
        }
        // Checked after the headers too, so that a message with Content-Length 0 ends at once,
        // without waiting for another byte.
        if (m_state == State::Body && m_bodyLeft == 0) {
            m_state = State::Between;
            ++m_messages;
            ++fed.messages;
            fed.good = at;
        }
    }
    // A message begun and not yet whole goes on to libre, which waits for its rest too.
    if (m_state != State::Between)
        fed.good = size;
    return fed;
}
