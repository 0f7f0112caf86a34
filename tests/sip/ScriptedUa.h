#pragma once

// A SIP user agent the test writes line by line: it sends exactly the requests and SDP a
// test gives (what a softphone, a broken one or a stranger would send), and keeps what
// comes back, SIP and RTP alike, on sockets of its own at free ports.
#include "RtpPacket.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <optional>

struct SipMessage {
    bool request = false;
    QByteArray method, uri;          // of a request
    int status = 0;                  // of a response
    QByteArray reason;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QByteArray raw;

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &[n, v] : headers) {
            if (n.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        }
        return {};
    }
    QByteArray cseqMethod() const { return header("CSeq").split(' ').value(1); }

    static std::optional<SipMessage> parse(const QByteArray &datagram)
    {
        const qsizetype split = datagram.indexOf("\r\n\r\n");
        if (split < 0)
            return std::nullopt;
        SipMessage m;
        m.raw = datagram;
        m.body = datagram.mid(split + 4);
        const QList<QByteArray> lines = datagram.left(split).split('\n');
        const QByteArray first = lines.value(0).trimmed();
        if (first.startsWith("SIP/2.0 ")) {
            m.status = first.mid(8, 3).toInt();
            m.reason = first.mid(12);
        } else {
            const QList<QByteArray> parts = first.split(' ');
            if (parts.size() != 3)
                return std::nullopt;
            m.request = true;
            m.method = parts[0];
            m.uri = parts[1];
        }
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon > 0)
                m.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        return m;
    }
};

// The audio part of an SDP body: its address, port, formats and direction.
struct SdpAudio {
    QHostAddress host;
    quint16 port = 0;
    QList<int> formats;
    QByteArray direction = "sendrecv";
    int ptime = 0;
    QByteArray lines;   // the whole body

    static SdpAudio parse(const QByteArray &body)
    {
        SdpAudio a;
        a.lines = body;
        bool inAudio = false;
        for (const QByteArray &raw : body.split('\n')) {
            const QByteArray line = raw.trimmed();
            if (line.startsWith("c=IN IP")) {
                a.host = QHostAddress(QString::fromLatin1(line.mid(9)));
            } else if (line.startsWith("m=")) {
                inAudio = line.startsWith("m=audio ");
                if (inAudio) {
                    const QList<QByteArray> f = line.split(' ');
                    a.port = quint16(f.value(1).toInt());
                    for (qsizetype i = 3; i < f.size(); ++i)
                        a.formats << f[i].toInt();
                }
            } else if (inAudio
                       && (line == "a=sendrecv" || line == "a=sendonly" || line == "a=recvonly"
                           || line == "a=inactive")) {
                a.direction = line.mid(2);
            } else if (inAudio && line.startsWith("a=ptime:")) {
                a.ptime = line.mid(8).toInt();
            }
        }
        return a;
    }
};

class ScriptedUa
{
public:
    QUdpSocket sip, rtp, rtcp;
    QHostAddress local;               // of SIP
    QHostAddress media;               // of RTP and RTCP
    QByteArray viaOverride;           // sent as the Via of the next requests, when set
    QByteArray contactOverride;       // sent as the Contact of the next requests, when set (a caller behind NAT)
    QHostAddress boardHost;
    quint16 boardPort = 0;
    QList<SipMessage> received;       // every message that came, in order
    // The dialog of the last INVITE.
    QByteArray callId, fromTag, toTag, target;
    int cseq = 0;
    SdpAudio answer;                  // the board's SDP for the call
    // RTP that came from the board.
    int rtpPackets = 0;
    QList<int> rtpSizes;              // payload bytes of each
    QByteArray rtpPayload;            // of audio packets, in order of arrival
    int rtcpPackets = 0;

    explicit ScriptedUa(const QString &board, const QHostAddress &from = QHostAddress::LocalHost,
                        const QHostAddress &mediaFrom = {})
        : local(from), media(mediaFrom.isNull() ? from : mediaFrom)
    {
        boardHost =
            QHostAddress(board.section(QLatin1Char(':'), 0, -2).remove(QLatin1Char('[')).remove(QLatin1Char(']')));
        boardPort = quint16(board.section(QLatin1Char(':'), -1).toInt());
        sip.bind(local, 0);
        // RTP on an even port and RTCP on the next, as a softphone has them.
        for (int tries = 0; tries < 50; ++tries) {
            rtp.close();
            rtcp.close();
            rtp.bind(media, 0);
            if (rtp.localPort() % 2 == 0 && rtcp.bind(media, rtp.localPort() + 1))
                break;
        }
        QObject::connect(&rtp, &QUdpSocket::readyRead, &rtp, [this] {
            while (rtp.hasPendingDatagrams()) {
                const QByteArray d = rtp.receiveDatagram().data();
                if (d.size() < 12)
                    continue;
                ++rtpPackets;
                rtpSizes << int(d.size() - 12);
                if ((d[1] & 0x7f) == 0 || (d[1] & 0x7f) == 8)
                    rtpPayload += d.mid(12);
            }
        });
        QObject::connect(&rtcp, &QUdpSocket::readyRead, &rtcp, [this] {
            while (rtcp.hasPendingDatagrams()) {
                rtcp.receiveDatagram();
                ++rtcpPackets;
            }
        });
    }

    QString address() const { return QStringLiteral("%1:%2").arg(local.toString()).arg(sip.localPort()); }

    // An SDP offer with this agent's RTP port: the m= line's formats and further lines.
    QByteArray sdp(const QByteArray &formats = "0 8 101",
                   const QByteArray &extra = "a=rtpmap:101 telephone-event/8000\r\n",
                   const QByteArray &connection = {}) const
    {
        const QByteArray ip = media.toString().toLatin1();
        const QByteArray family = media.protocol() == QAbstractSocket::IPv6Protocol ? "IP6" : "IP4";
        return "v=0\r\no=ua 1 1 IN " + family + ' ' + ip
               + "\r\ns=-\r\nc=" + (connection.isEmpty() ? "IN " + family + ' ' + ip : connection)
               + "\r\nt=0 0\r\nm=audio " + QByteArray::number(rtp.localPort()) + " RTP/AVP " + formats + "\r\n" + extra;
    }

    // Sends a new INVITE to user@board with the body and headers; the call's dialog is this one.
    void invite(const QByteArray &user, const QByteArray &body, const QByteArray &headers = {})
    {
        callId = randomToken() + "@ua";
        fromTag = randomToken();
        toTag.clear();
        cseq = 1;
        target = "sip:" + user + '@' + boardAddress();
        send("INVITE", target, body, headers);
    }

    // The INVITE again, as after a 401: the same Call-ID and From, the next CSeq.
    void retry(const QByteArray &body, const QByteArray &headers)
    {
        ++cseq;
        toTag.clear();
        send("INVITE", target, body, headers);
    }

    // A request in the call's dialog.
    void inDialog(const QByteArray &method, const QByteArray &body = {}, const QByteArray &headers = {})
    {
        if (method != "ACK")
            ++cseq;
        send(method, target, body, headers);
    }

    // The ACK of a final response to the INVITE, with an answer when our INVITE had no offer.
    // A refusal's ACK belongs to the INVITE's transaction, and has its branch.
    void ack(const SipMessage &final, const QByteArray &body = {})
    {
        const QByteArray to = final.header("To");
        const qsizetype at = to.indexOf(";tag=");
        if (at >= 0)
            toTag = to.mid(at + 5);
        if (final.status >= 300)
            m_branch = m_inviteBranch;
        send("ACK", target, body, {}, final.header("CSeq").split(' ').value(0).toInt());
    }

    // The INVITE's CANCEL: in its transaction (its branch and CSeq), or with another branch,
    // as for a transaction the board never saw.
    void cancel(const QByteArray &branch = {})
    {
        m_branch = branch.isEmpty() ? m_inviteBranch : branch;
        send("CANCEL", target, {}, {}, cseq);
    }
    // The last datagram sent, sent again, as after a loss.
    void again() { sip.writeDatagram(lastSent, boardHost, boardPort); }
    QByteArray lastSent;

    // Waits for a message the test looks for; the event loop turns meanwhile.
    std::optional<SipMessage> await(const std::function<bool(const SipMessage &)> &match, int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        std::size_t seen = 0;
        do {
            while (sip.hasPendingDatagrams()) {
                if (auto m = SipMessage::parse(sip.receiveDatagram().data())) {
                    received << *m;
                    if (m->request && m->method != "ACK")
                        replyTo(*m, 200, "OK");
                }
            }
            for (; seen < std::size_t(received.size()); ++seen) {
                if (match(received[qsizetype(seen)])) {
                    SipMessage m = received[qsizetype(seen)];
                    received.removeAt(qsizetype(seen));
                    return m;
                }
            }
            QTest::qWait(2);
        } while (!deadline.hasExpired());
        return std::nullopt;
    }
    // The final response to the last request of the method.
    std::optional<SipMessage> final(const QByteArray &method = "INVITE", int timeoutMs = 5000)
    {
        const int number = cseq;
        return await([&](const SipMessage &m) {
            return !m.request && m.status >= 200 && m.cseqMethod() == method
                && m.header("CSeq").split(' ').value(0).toInt() == number;
        }, timeoutMs);
    }

    // Once the board answered: its SDP, and where its RTP comes from.
    void takeAnswer(const SipMessage &ok) { answer = SdpAudio::parse(ok.body); }

    // RTP to the board's call, from this agent's RTP socket (or another socket).
    void sendRtp(int pt, quint16 seq, quint32 ts, quint32 ssrc, const QByteArray &payload, QUdpSocket *from = nullptr,
                 bool marker = false)
    {
        (from ? from : &rtp)->writeDatagram(rtpPacket(pt, seq, ts, ssrc, payload, marker), answer.host, answer.port);
    }
    // An RFC 4733 event (key 0-15) as three packets: start, and two ends.
    void sendEvent(int pt, int key, quint16 seq, quint32 ts, quint32 ssrc, QUdpSocket *from = nullptr)
    {
        for (int i = 0; i < 3; ++i) {
            const bool end = i > 0;
            QByteArray e(4, '\0');
            e[0] = char(key);
            e[1] = char((end ? 0x80 : 0) | 10);
            e[2] = char(0);
            e[3] = char(end ? 0xa0 : 0x50);
            sendRtp(pt, quint16(seq + i), ts, ssrc, e, from, i == 0);
        }
    }
    // An RTCP receiver report with no blocks, from this agent's RTCP socket.
    void sendRtcp(quint32 ssrc, QUdpSocket *from = nullptr)
    {
        QByteArray p(8, '\0');
        p[0] = char(0x80);
        p[1] = char(201);
        p[3] = 1;
        for (int i = 0; i < 4; ++i)
            p[4 + i] = char(ssrc >> (24 - 8 * i));
        (from ? from : &rtcp)->writeDatagram(p, answer.host, quint16(answer.port + 1));
    }
    // Packets from the board that arrive within ms from now.
    int rtpWithin(int ms)
    {
        const int before = rtpPackets;
        QTest::qWait(ms);
        return rtpPackets - before;
    }

private:
    QByteArray boardAddress() const
    {
        const QByteArray host = boardHost.protocol() == QAbstractSocket::IPv6Protocol
            ? '[' + boardHost.toString().toLatin1() + ']'
            : boardHost.toString().toLatin1();
        return host + ':' + QByteArray::number(boardPort);
    }
    QByteArray via(const QByteArray &branch) const
    {
        if (!viaOverride.isEmpty())
            return viaOverride;
        const QByteArray host = local.protocol() == QAbstractSocket::IPv6Protocol
                                    ? '[' + local.toString().toLatin1() + ']'
                                    : local.toString().toLatin1();
        return "SIP/2.0/UDP " + host + ':' + QByteArray::number(sip.localPort()) + ";rport;branch=" + branch;
    }
    static QByteArray randomToken() { return QByteArray::number(QRandomGenerator::global()->generate64(), 36); }

    void send(const QByteArray &method, const QByteArray &uri, const QByteArray &body, const QByteArray &headers,
              int number = 0)
    {
        const QByteArray host = local.protocol() == QAbstractSocket::IPv6Protocol
                                    ? '[' + local.toString().toLatin1() + ']'
                                    : local.toString().toLatin1();
        const QByteArray branch = m_branch.isEmpty() ? "z9hG4bK" + randomToken() : m_branch;
        m_branch.clear();
        if (method == "INVITE")
            m_inviteBranch = branch;
        QByteArray m = method + ' ' + uri + " SIP/2.0\r\n";
        if (viaOverride != "-")
            m += "Via: " + via(branch) + "\r\n";
        m += "From: <sip:ua@" + host + ">;tag=" + fromTag + "\r\n";
        m += "To: <" + uri + '>' + (toTag.isEmpty() ? QByteArray() : ";tag=" + toTag) + "\r\n";
        m += "Call-ID: " + callId + "\r\n";
        m += "CSeq: " + QByteArray::number(number ? number : cseq) + ' ' + method + "\r\n";
        m += "Contact: "
             + (contactOverride.isEmpty() ? "<sip:ua@" + host + ':' + QByteArray::number(sip.localPort()) + '>'
                                          : contactOverride)
             + "\r\n";
        m += "Max-Forwards: 70\r\n";
        m += headers;
        if (!body.isEmpty())
            m += "Content-Type: application/sdp\r\n";
        m += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        sip.writeDatagram(m, boardHost, boardPort);
        lastSent = m;
    }
    QByteArray m_branch, m_inviteBranch;

    // Requests from the board (its BYE, its UPDATE) are answered 200 at once.
    void replyTo(const SipMessage &request, int status, const QByteArray &reason)
    {
        QByteArray m = "SIP/2.0 " + QByteArray::number(status) + ' ' + reason + "\r\n";
        for (const auto &[n, v] : request.headers) {
            if (n.compare("Via", Qt::CaseInsensitive) == 0 || n.compare("From", Qt::CaseInsensitive) == 0
                || n.compare("To", Qt::CaseInsensitive) == 0 || n.compare("Call-ID", Qt::CaseInsensitive) == 0
                || n.compare("CSeq", Qt::CaseInsensitive) == 0)
                m += n + ": " + v + "\r\n";
        }
        m += "Content-Length: 0\r\n\r\n";
        sip.writeDatagram(m, boardHost, boardPort);
    }
};
