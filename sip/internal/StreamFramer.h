#pragma once

// SIP messages on a TCP or TLS stream, told apart as RFC 3261 18.3 asks, before libre reads
// them: CRLFs between messages (keep-alives) skipped, each message's header block, and its
// body by its Content-Length. A length that cannot frame the message (none, not a number,
// negative, past the message cap, two that differ) stops the stream there: another reader
// would frame the rest otherwise, and a body could carry a request of its own. No libre type,
// so that a fuzzer reaches it whole.
#include <QByteArray>
#include <QString>

#include <cstdint>

class StreamFramer
{
public:
    static constexpr int Cap = 65536;   // the longest header block, and the longest body

    struct Fed {
        std::size_t good = 0;   // bytes of the data fed that belong to messages that frame
        int messages = 0;       // messages completed by it
        bool bad = false;       // the stream stops at good: what follows cannot be framed
        QString why;
        QByteArray headers;     // the header block of the message that cannot be framed
    };
    // The next bytes of the stream. Once bad, every byte after is refused.
    Fed feed(const char *data, std::size_t size);

    bool stopped() const { return m_stopped; }
    std::int64_t messages() const { return m_messages; }

private:
    enum class State { Between, Headers, Body } m_state = State::Between;
    QByteArray m_headers;
    bool m_pendingCr = false;     // between messages: a CR that may start a CRLF
    std::int64_t m_bodyLeft = 0;
    std::int64_t m_messages = 0;
    bool m_stopped = false;

    // The body's length, from the header block; -1 with why when it cannot frame.
    static std::int64_t length(const QByteArray &headers, QString *why);
};
