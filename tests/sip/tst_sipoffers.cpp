// What the board's SIP lines answer to the offers and requests softphones send, and what
// they send back: each case a request written out whole by a scripted user agent.
#include "ScriptedUa.h"
#include "SipBoard.h"
#include "TestHome.h"

#include "Audio.h"
#include "PortReports.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QRegularExpression>

namespace {

// Drives a board running in this same process with calls from a scripted caller over loopback UDP,
// and checks both what it answers and what it does afterwards. A case builds its own board, sends
// a request, reads the final response, takes the board's SDP, acknowledges, and then counts RTP
// packets to see whether audio flows. The board's side is read through its ring signals, its port
// reports, its line state and its log. The order matters: a port can be answered once it has rung,
// and the caller needs the answer's SDP before its media can be judged. Nothing is shared between
// cases except the small helpers.
constexpr int kFlowMs = 400;   // the board sends 20 packets in this time while it may send

// A call on the port from ua, answered, PCMU and telephone-event, flowing both ways.
bool established(SipBoard &b, ScriptedUa &ua, const QByteArray &headers = {}, std::int16_t port = 1)
{
    return b.call(ua, port, ua.sdp(), headers) && ua.rtpWithin(kFlowMs) > 0;
}

bool hasAddress(const QHostAddress &wanted)
{
    // Port 0 lets the system pick a free port, so a failed bind speaks of the address and not of a
    // port in use. The probe closes on return.
    QUdpSocket probe;
    return probe.bind(wanted, 0);
}

} // namespace

class TstSipOffers : public QObject
{
    Q_OBJECT

private slots:
    void offers_data();
    void offers();
    void mediaInTheOfferedFamily_data();
    void mediaInTheOfferedFamily();
    void listensOnEveryAddress_data();
    void listensOnEveryAddress();
    void requestsInTheCall_data();
    void requestsInTheCall();
    void heldCallOutlivesTheRtpTimeout();
    void rtcpKeepsASilentCallAlive();
    void callerThatNeverRefreshesIsHungUp();
    void unansweredCallEndsAfterItsRingTimeout();
    void viaThatCannotBeAnswered_data();
    void viaThatCannotBeAnswered();
    void optionsForAPortTheBoardLacks();
    void networkTextIsEscapedInTheLog();
    void answersGoAgainUntilTheirAck();
    void aRefusalAfterTheRingGoesAgainUntilItsAck();
    void cancelTakesItsInviteOnly();
    void anInviteByTwoPathsRingsOnce();
    void theBoardsRequestsGoWhereTheInviteCameFrom_data();
    void theBoardsRequestsGoWhereTheInviteCameFrom();
    void aCallerThatNeverSendsStillHasItsCapture();
};

void TstSipOffers::offers_data()
{
    QTest::addColumn<QByteArray>("formats");       // of the m= line; "-": no SDP at all
    QTest::addColumn<QByteArray>("attributes");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answerHas");     // a line of the board's SDP or header
    QTest::addColumn<bool>("flows");               // the board's RTP reaches the caller

    const QByteArray events = "a=rtpmap:101 telephone-event/8000\r\n";
    // Both kept, known by their numbers alone (RFC 3551), in the caller's order.
    QTest::addRow("static types without rtpmap") << QByteArray("0 8") << QByteArray() << QByteArray() << 200
                                                 << QByteArray(" RTP/AVP 0 8\r\n") << true;
    QTest::addRow("PCMA alone, static") << QByteArray("8") << QByteArray() << QByteArray() << 200
                                        << QByteArray("a=rtpmap:8 PCMA/8000") << true;
    QTest::addRow("G722 alone") << QByteArray("9") << QByteArray("a=rtpmap:9 G722/8000\r\n") << QByteArray() << 488
                                << QByteArray() << false;
    QTest::addRow("caller sends only") << QByteArray("0 101") << events + "a=sendonly\r\n" << QByteArray() << 200
                                       << QByteArray("a=recvonly") << false;
    QTest::addRow("caller inactive") << QByteArray("0 101") << events + "a=inactive\r\n" << QByteArray() << 200
                                     << QByteArray("a=inactive") << false;
    QTest::addRow("caller receives only") << QByteArray("0 101") << events + "a=recvonly\r\n" << QByteArray() << 200
                                          << QByteArray("a=sendonly") << true;
    QTest::addRow("packets of 30 ms") << QByteArray("0") << QByteArray("a=ptime:30\r\n") << QByteArray() << 200
                                      << QByteArray("a=ptime:30") << true;
    QTest::addRow("a video stream beside")
        << QByteArray("0") << QByteArray("m=video 5000 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n") << QByteArray() << 200
        << QByteArray("m=video 0 RTP/AVP 96") << true;
    QTest::addRow("no SDP: the offer is the board's") << QByteArray("-") << QByteArray() << QByteArray() << 200
                                                      << QByteArray("a=rtpmap:101 telephone-event/8000") << true;
    QTest::addRow("Require: 100rel") << QByteArray("0") << QByteArray() << QByteArray("Require: 100rel\r\n") << 420
                                     << QByteArray("Unsupported: 100rel") << false;
    QTest::addRow("Require: an unknown extension")
        << QByteArray("0") << QByteArray() << QByteArray("Require: x-unknown, timer\r\n") << 420
        << QByteArray("Unsupported: x-unknown") << false;
    QTest::addRow("session timer") << QByteArray("0") << QByteArray()
                                   << QByteArray("Supported: timer\r\nSession-Expires: 1800\r\n") << 200
                                   << QByteArray("Session-Expires: 1800;refresher=uac") << true;
    QTest::addRow("session timer too short") << QByteArray("0") << QByteArray() << QByteArray("Session-Expires: 30\r\n")
                                             << 422 << QByteArray("Min-SE: 90") << false;
}

void TstSipOffers::offers()
{
    QFETCH(QByteArray, formats);
    QFETCH(QByteArray, attributes);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    QFETCH(QByteArray, answerHas);
    QFETCH(bool, flows);
    SipBoard b;
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    const bool offer = formats != "-";
    ua.invite("1", offer ? ua.sdp(formats, attributes) : QByteArray(), headers);
    if (status != 200) {
        const auto refused = ua.final();
        QVERIFY(refused);
        QCOMPARE(refused->status, status);
        if (!answerHas.isEmpty())
            QVERIFY2(refused->raw.contains(answerHas), refused->raw.constData());
        ua.ack(*refused);
        ScriptedUa marker(b.address);
        QVERIFY(b.markerRings(marker, 4));
        QCOMPARE(b.rings.count(), 1);   // the marker's: refused before any port rang
        return;
    }
    const auto ok = b.answer(ua, 1);
    QVERIFY(ok);
    QCOMPARE(ok->status, 200);
    QVERIFY2(ok->raw.contains(answerHas), ok->raw.constData());
    ua.takeAnswer(*ok);
    // Without an offer of ours, the board's 200 OK offers, and our ACK answers.
    ua.ack(*ok, offer ? QByteArray() : ua.sdp("0 101"));
    QVERIFY(ua.answer.port != 0);
    const int packets = ua.rtpWithin(kFlowMs);
    QVERIFY2(flows ? packets >= 10 : packets == 0, qPrintable(QString::number(packets)));
    if (ua.answer.ptime == 30)
        QCOMPARE(ua.rtpSizes.last(), 240);
    ua.inDialog("BYE");
    QVERIFY(ua.final("BYE"));
    QTRY_VERIFY(b.reports(1).contains(PortReport::FarEndHungUp));
}

void TstSipOffers::mediaInTheOfferedFamily_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("signalling");
    QTest::addColumn<QString>("media");
    QTest::addRow("IPv4 lines, IPv6 audio") << "127.0.0.1:0" << "127.0.0.1" << "::1";
    QTest::addRow("IPv6 lines, IPv4 audio") << "[::1]:0" << "::1" << "127.0.0.1";
}

void TstSipOffers::mediaInTheOfferedFamily()
{
    QFETCH(QString, listen);
    QFETCH(QString, signalling);
    QFETCH(QString, media);
    if (!hasAddress(QHostAddress(QStringLiteral("::1"))))
        QSKIP("this machine has no IPv6 loopback address");
    SipBoard b(QStringLiteral("listen=%1\n").arg(listen).toUtf8());
    QVERIFY(b.start());
    ScriptedUa ua(b.address, QHostAddress(signalling), QHostAddress(media));
    ua.invite("1", ua.sdp("0"));
    const auto ok = b.answer(ua, 1);
    QVERIFY(ok);
    QCOMPARE(ok->status, 200);
    ua.takeAnswer(*ok);
    QCOMPARE(ua.answer.host.protocol(), QHostAddress(media).protocol());
    ua.ack(*ok);
    QVERIFY(ua.rtpWithin(kFlowMs) >= 10);
    // The caller's audio comes back through the same family.
    for (int i = 0; i < 10; ++i)
        ua.sendRtp(0, quint16(i), quint32(160 * i), 0x1234, QByteArray(160, char(0xff)));
    QTest::qWait(200);   // ten beats of the line clock, each reading what came
    ua.inDialog("BYE");
    QVERIFY(ua.final("BYE"));
    QTRY_VERIFY(b.log().contains(QStringLiteral("recebidos: pacotes 10")));
}

void TstSipOffers::listensOnEveryAddress_data()
{
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("caller");
    QTest::addRow("0.0.0.0, called on 127.0.0.1") << "0.0.0.0:0" << "127.0.0.1";
    QTest::addRow("[::], called on ::1") << "[::]:0" << "::1";
    QTest::addRow("[::], called on 127.0.0.1") << "[::]:0" << "127.0.0.1";
}

void TstSipOffers::listensOnEveryAddress()
{
    QFETCH(QString, listen);
    QFETCH(QString, caller);
    const QHostAddress from(caller);
    if (!hasAddress(from))
        QSKIP("this machine lacks the caller's address");
    SipBoard b(QStringLiteral("listen=%1\n").arg(listen).toUtf8());
    QVERIFY(b.start());
    const QString port = b.address.section(QLatin1Char(':'), -1);
    const QString host = from.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(caller) : caller;
    ScriptedUa ua(host + QLatin1Char(':') + port, from);
    ua.invite("1", ua.sdp("0"));
    const auto ok = b.answer(ua, 1);
    QVERIFY(ok);
    QCOMPARE(ok->status, 200);
    ua.takeAnswer(*ok);
    QCOMPARE(ua.answer.host, from);   // the SDP carries the address the caller reached
    ua.ack(*ok);
    QVERIFY(ua.rtpWithin(kFlowMs) >= 10);
}

void TstSipOffers::requestsInTheCall_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("formats");     // "-": no SDP
    QTest::addColumn<QByteArray>("attributes");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("answerHas");
    QTest::addColumn<bool>("flows");

    const QByteArray events = "a=rtpmap:101 telephone-event/8000\r\n";
    QTest::addRow("G722 alone: refused, the call goes on as it was")
        << QByteArray("INVITE") << QByteArray("9") << QByteArray("a=rtpmap:9 G722/8000\r\n") << QByteArray() << 488
        << QByteArray("Not Acceptable Here") << QByteArray() << true;
    QTest::addRow("hold with sendonly") << QByteArray("INVITE") << QByteArray("0 101") << events + "a=sendonly\r\n"
                                        << QByteArray() << 200 << QByteArray("OK") << QByteArray("a=recvonly") << false;
    QTest::addRow("hold with inactive") << QByteArray("INVITE") << QByteArray("0 101") << events + "a=inactive\r\n"
                                        << QByteArray() << 200 << QByteArray("OK") << QByteArray("a=inactive") << false;
    // The old-style hold is the caller's address alone: answered sendrecv, the board sends nothing.
    QTest::addRow("hold with c=0.0.0.0") << QByteArray("INVITE") << QByteArray("0 101") << events
                                         << QByteArray("c=IN IP4 0.0.0.0") << 200 << QByteArray("OK")
                                         << QByteArray("a=sendrecv") << false;
    // An offer of all the board's formats, where an answer would have the call's "0 101".
    QTest::addRow("no SDP: the board offers") << QByteArray("INVITE") << QByteArray("-") << QByteArray() << QByteArray()
                                              << 200 << QByteArray("OK") << QByteArray(" RTP/AVP 0 8 101\r\n") << true;
    QTest::addRow("an extension the board lacks")
        << QByteArray("INVITE") << QByteArray("0 101") << events << QByteArray("Require: x-unknown\r\n") << 420
        << QByteArray("Bad Extension") << QByteArray("Unsupported: x-unknown") << true;
    QTest::addRow("UPDATE refreshes the session")
        << QByteArray("UPDATE") << QByteArray("-") << QByteArray()
        << QByteArray("Session-Expires: 120;refresher=uac\r\n") << 200 << QByteArray("OK")
        << QByteArray("Session-Expires: 120;refresher=uac") << true;
    QTest::addRow("UPDATE holds") << QByteArray("UPDATE") << QByteArray("0 101") << events + "a=sendonly\r\n"
                                  << QByteArray() << 200 << QByteArray("OK") << QByteArray("a=recvonly") << false;
}

void TstSipOffers::requestsInTheCall()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, formats);
    QFETCH(QByteArray, attributes);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, answerHas);
    QFETCH(bool, flows);
    SipBoard b;
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    QVERIFY(established(b, ua));
    // headers that begin with "c=" are the offer's connection line instead
    const bool connection = headers.startsWith("c=");
    const QByteArray body =
        formats == "-" ? QByteArray() : ua.sdp(formats, attributes, connection ? headers : QByteArray());
    ua.inDialog(method, body, connection ? QByteArray() : headers);
    const auto reply = ua.final(method);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    QCOMPARE(reply->reason, reason);
    if (!answerHas.isEmpty())
        QVERIFY2(reply->raw.contains(answerHas), reply->raw.constData());
    if (method == "INVITE") {
        if (status == 200 && body.isEmpty()) {
            const quint16 port = ua.answer.port;
            ua.takeAnswer(*reply);
            QCOMPARE(ua.answer.port, port);   // the call's audio stays where it is
            ua.ack(*reply, ua.sdp("0 101"));
        } else {
            ua.ack(*reply);
        }
    }
    // A packet of the beat the line clock was in as the change came may follow the answer:
    // five beats, before the board's RTP is counted.
    QTest::qWait(100);
    const int packets = ua.rtpWithin(kFlowMs);
    QVERIFY2(flows ? packets >= 10 : packets == 0, qPrintable(QString::number(packets)));
    QCOMPARE(b.board.lineState(1), LineState::OffHook);
    QVERIFY(!b.reports(1).contains(PortReport::FarEndHungUp));
}

void TstSipOffers::heldCallOutlivesTheRtpTimeout()
{
    SipBoard b("rtp_timeout=1\n");
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    QVERIFY(established(b, ua));
    ua.inDialog("INVITE", ua.sdp("0 101", "a=rtpmap:101 telephone-event/8000\r\na=sendonly\r\n"));
    auto held = ua.final();
    QVERIFY(held && held->status == 200);
    ua.ack(*held);
    // On hold the caller sends nothing, for longer than the timeout: the call stays, while
    // a call answered after it, not held, whose caller is silent for less, is ended.
    ScriptedUa silent(b.address);
    QVERIFY(established(b, silent, {}, 2));
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(2).contains(PortReport::FarEndHungUp), 5000);
    QVERIFY(!b.reports(1).contains(PortReport::FarEndHungUp));
    // Resumed, its silence counts again.
    ua.inDialog("INVITE", ua.sdp());
    auto resumed = ua.final();
    QVERIFY(resumed && resumed->status == 200);
    ua.ack(*resumed);
    QVERIFY(ua.rtpWithin(kFlowMs) >= 10);
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(1).contains(PortReport::FarEndHungUp), 4000);
    QVERIFY(ua.await([](const SipMessage &m) { return m.request && m.method == "BYE"; }));
}

void TstSipOffers::rtcpKeepsASilentCallAlive()
{
    SipBoard b("rtp_timeout=1\n");
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    QVERIFY(established(b, ua));
    // A caller that suppresses its silence sends only its reports, four a second for 4 s at
    // least, while a call answered after it, whose caller sends nothing at all, is ended by
    // the timeout.
    ScriptedUa silent(b.address);
    QVERIFY(established(b, silent, {}, 2));
    int sent = 0;
    for (; sent < 40 && (sent < 16 || !b.reports(2).contains(PortReport::FarEndHungUp)); ++sent) {
        ua.sendRtcp(0x5151);
        QTest::qWait(250);
    }
    QVERIFY(b.reports(2).contains(PortReport::FarEndHungUp));
    QVERIFY(!b.reports(1).contains(PortReport::FarEndHungUp));
    QVERIFY2(ua.rtcpPackets > 0, "the board sent no RTCP report");
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(1).contains(PortReport::FarEndHungUp), 4000);
    const QString log = b.logOnceFinished();
    const QRegularExpression endLine(QStringLiteral("porta 1: .*; RTCP enviados [1-9]\\d*, recebidos %1\\b").arg(sent));
    QVERIFY2(log.contains(endLine), qPrintable(log));
}

void TstSipOffers::callerThatNeverRefreshesIsHungUp()
{
    // With Session-Expires 6 the caller's refresh is due 4 s after the last (the interval less
    // a third), and the board hangs up at its next look, once a second, after that.
    SipBoard b("min_se=3\n");
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    QVERIFY(b.call(ua, 1, ua.sdp(), "Supported: timer\r\nSession-Expires: 6;refresher=uac\r\n"));
    // One refresh, halfway to the first deadline: 2 s either side of it.
    QTest::qWait(2000);
    QElapsedTimer sinceRefresh;
    sinceRefresh.start();
    ua.inDialog("UPDATE", {}, "Session-Expires: 6;refresher=uac\r\n");
    QVERIFY(ua.final("UPDATE"));
    // Then none comes: the BYE, no sooner than 4 s after the refresh was sent (without the
    // refresh it would come 2 to 3 s after).
    QVERIFY(ua.await([](const SipMessage &m) { return m.request && m.method == "BYE"; }, 10'000));
    QVERIFY2(sinceRefresh.elapsed() >= 4000, qPrintable(QString::number(sinceRefresh.elapsed())));
    QTRY_VERIFY(b.reports(1).contains(PortReport::FarEndHungUp));
    QTRY_VERIFY(b.log().contains(QStringLiteral("não renovou a sessão em 6 s")));
}

void TstSipOffers::unansweredCallEndsAfterItsRingTimeout()
{
    SipBoard b("ring_timeout=1\n");
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    // Nobody answers port 2, so the board itself must end the INVITE with 480. The port then gets
    // the same CallerGaveUp report as when a caller cancels, and returns to on hook.
    ua.invite("2", ua.sdp());
    const auto gaveUp = ua.final("INVITE", 5000);
    QVERIFY(gaveUp);
    QCOMPARE(gaveUp->status, 480);
    ua.ack(*gaveUp);
    QTRY_COMPARE(b.reports(2), QList<int>({PortReport::CallerGaveUp}));
    QCOMPARE(b.board.lineState(2), LineState::OnHook);
}

void TstSipOffers::viaThatCannotBeAnswered_data()
{
    // Responses are normally routed by the top Via, so each row names a place where none can or
    // should go: an impossible port, a group or broadcast address, a bad host, or a transport
    // other than the UDP it came by.
    QTest::addColumn<QByteArray>("via");
    QTest::addRow("port 0") << QByteArray("SIP/2.0/UDP 127.0.0.1:0;branch=z9hG4bK1");
    QTest::addRow("port 65536") << QByteArray("SIP/2.0/UDP 127.0.0.1:65536;branch=z9hG4bK2");
    QTest::addRow("broadcast") << QByteArray("SIP/2.0/UDP 255.255.255.255:5060;branch=z9hG4bK3");
    QTest::addRow("multicast") << QByteArray("SIP/2.0/UDP 224.0.0.1:5060;branch=z9hG4bK4");
    QTest::addRow("maddr") << QByteArray("SIP/2.0/UDP 127.0.0.1:5060;maddr=224.0.0.1;branch=z9hG4bK5");
    QTest::addRow("malformed host") << QByteArray("SIP/2.0/UDP bad_host!:5060;branch=z9hG4bK6");
    QTest::addRow("another transport") << QByteArray("SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK7");
}

void TstSipOffers::viaThatCannotBeAnswered()
{
    QFETCH(QByteArray, via);
    SipBoard b;
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    ua.viaOverride = via;
    ua.invite("1", ua.sdp());
    // The answer goes to where the INVITE came from.
    const auto refused = ua.final();
    QVERIFY(refused);
    QCOMPARE(refused->status, 400);
    ScriptedUa marker(b.address);
    QVERIFY(b.markerRings(marker, 4));
    QCOMPARE(b.rings.count(), 1);   // the marker's alone
    QTRY_VERIFY(b.log().contains(QStringLiteral("recusado: 400")));
}

void TstSipOffers::optionsForAPortTheBoardLacks()
{
    SipBoard b;
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    // No INVITE has filled in the dialog's ids, so they are set by hand before the helper for
    // in-dialog requests can send a standalone OPTIONS.
    ua.callId = "options@ua";
    ua.fromTag = "1";
    ua.target = "sip:99@" + b.address.toLatin1();
    ua.inDialog("OPTIONS");
    auto reply = ua.final("OPTIONS");
    QVERIFY(reply);
    QCOMPARE(reply->status, 404);
    ua.target = "sip:1@" + b.address.toLatin1();
    ua.inDialog("OPTIONS");
    reply = ua.final("OPTIONS");
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
}

void TstSipOffers::networkTextIsEscapedInTheLog()
{
    SipBoard b;
    QVERIFY(b.start());
    QUdpSocket peer;
    peer.bind(QHostAddress::LocalHost, 0);
    const QByteArray via =
        "Via: SIP/2.0/UDP 127.0.0.1:" + QByteArray::number(peer.localPort()) + ";rport;branch=z9hG4bK";
    // A request URI with an escape sequence, refused; and a caller whose From has another,
    // a bare CR and a NUL, taken.
    peer.writeDatagram("INVITE sip:99@\x1b[31mvermelho SIP/2.0\r\n" + via + "a\r\nFrom: <sip:a@b>;tag=1\r\n"
                       "To: <sip:99@x>\r\nCall-ID: a\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
                       QHostAddress::LocalHost, quint16(b.sipPort().toInt()));
    peer.writeDatagram("INVITE sip:2@127.0.0.1 SIP/2.0\r\n" + via + "b\r\nFrom: \"\x1b]0;t\x07\" <sip:a\rb"
                           + QByteArray(1, '\0') + "c@127.0.0.1>;tag=2\r\nTo: <sip:2@x>\r\nCall-ID: b\r\n"
                           "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
                       QHostAddress::LocalHost, quint16(b.sipPort().toInt()));
    QTRY_VERIFY(b.log().contains(QStringLiteral("\\x1b[31mvermelho")));
    const QString log = b.logOnceFinished();
    for (QChar c : log) {
        const char16_t u = c.unicode();
        QVERIFY2(u == '\n' || u >= 0x20, qPrintable(QStringLiteral("control character %1 in the log").arg(int(u))));
    }
}

namespace {

bool isResponse(const SipMessage &m, int status, const QByteArray &method)
{
    // The status alone is not enough, since a 200 may answer an INVITE, a BYE or a CANCEL. The
    // method in CSeq tells which request the response belongs to.
    return !m.request && m.status == status && m.cseqMethod() == method;
}

} // namespace

void TstSipOffers::answersGoAgainUntilTheirAck()
{
    // Over UDP the lines answer an INVITE sent again as the first time, send their 200 OK
    // again until its ACK, answer a BYE sent again with 200, and ring no port for an INVITE
    // of a call that ended.
    SipBoard b;
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    ua.invite("", ua.sdp());
    const QByteArray invite = ua.lastSent;
    const auto ringing = ua.await([](const SipMessage &m) { return isResponse(m, 180, "INVITE"); });
    QVERIFY(ringing);
    ua.again();
    const auto again = ua.await([](const SipMessage &m) { return isResponse(m, 180, "INVITE"); });
    QVERIFY(again);
    QCOMPARE(again->header("To"), ringing->header("To"));   // the same dialog
    ScriptedUa marker(b.address);
    QVERIFY(b.markerRings(marker, 4));
    QCOMPARE(b.ringsOf(1), 1);   // one port rang, once
    QCOMPARE(b.rings.count(), 2);
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    const auto ok = ua.final();
    QVERIFY(ok && ok->status == 200);
    const auto okAgain = ua.await([](const SipMessage &m) { return isResponse(m, 200, "INVITE"); }, 2000);
    QVERIFY2(okAgain, "the 200 OK was not sent again before its ACK");
    QCOMPARE(okAgain->header("To"), ok->header("To"));
    ua.takeAnswer(*ok);
    ua.ack(*ok);
    // Its next two times would have been 0.5 s and 1 s after the last.
    QVERIFY(!ua.await([](const SipMessage &m) { return isResponse(m, 200, "INVITE"); }, 1500));
    QVERIFY(ua.rtpWithin(kFlowMs) > 0);

    ua.inDialog("BYE");
    QVERIFY(ua.await([](const SipMessage &m) { return isResponse(m, 200, "BYE"); }));
    ua.again();
    QVERIFY2(ua.await([](const SipMessage &m) { return isResponse(m, 200, "BYE"); }), "a BYE sent again got no 200");
    QTRY_VERIFY(b.reports(1).contains(PortReport::FarEndHungUp));
    QCOMPARE(b.reports(1).count(PortReport::FarEndHungUp), 1);
    QCOMPARE(b.board.HangUp(1), 0);
    ua.sip.writeDatagram(invite, ua.boardHost, ua.boardPort);
    // An answer to it would have left before the lines took the next call's INVITE.
    ScriptedUa next(b.address);
    QVERIFY(b.markerRings(next, 3));
    QCOMPARE(b.ringsOf(1), 1);
    QVERIFY(!ua.await([](const SipMessage &m) { return !m.request && m.cseqMethod() == "INVITE"; }, 0));
}

void TstSipOffers::aRefusalAfterTheRingGoesAgainUntilItsAck()
{
    SipBoard b("ring_timeout=1\n");
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    ua.invite("1", ua.sdp());
    QVERIFY(ua.await([](const SipMessage &m) { return isResponse(m, 180, "INVITE"); }));
    const auto refused = ua.final("INVITE", 4000);
    QVERIFY(refused && refused->status == 480);
    QVERIFY2(ua.await([](const SipMessage &m) { return isResponse(m, 480, "INVITE"); }, 2000),
             "the 480 was not sent again");
    ua.ack(*refused);
    // Its next two times would have been 0.5 s and 1 s after the last.
    QVERIFY(!ua.await([](const SipMessage &m) { return isResponse(m, 480, "INVITE"); }, 1500));
    QTRY_VERIFY(b.reports(1).contains(PortReport::CallerGaveUp));
}

void TstSipOffers::cancelTakesItsInviteOnly()
{
    SipBoard b;
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    ua.invite("1", ua.sdp());
    QVERIFY(ua.await([](const SipMessage &m) { return isResponse(m, 180, "INVITE"); }));
    // A CANCEL of another transaction than the INVITE's cancels nothing: had it ended the
    // call, the INVITE's own CANCEL would get 481, and the port would give up twice.
    ua.cancel("z9hG4bKoutra");
    QVERIFY(ua.await([](const SipMessage &m) { return isResponse(m, 481, "CANCEL"); }));
    ua.cancel();
    const auto cancelled = ua.await([](const SipMessage &m) { return isResponse(m, 200, "CANCEL"); });
    QVERIFY(cancelled);
    const auto terminated = ua.final();
    QVERIFY(terminated && terminated->status == 487);
    QCOMPARE(cancelled->header("To"), terminated->header("To"));
    ua.ack(*terminated);
    QTRY_VERIFY(b.reports(1).contains(PortReport::CallerGaveUp));
    QCOMPARE(b.reports(1).count(PortReport::CallerGaveUp), 1);
}


void TstSipOffers::anInviteByTwoPathsRingsOnce()
{
    SipBoard b;
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    ua.invite("softboard", ua.sdp());   // any idle port
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
    // The same INVITE forked by a proxy and merged again: the same Call-ID, From tag and CSeq,
    // another Via branch.
    QByteArray other = ua.lastSent;
    const qsizetype at = other.indexOf("branch=z9hG4bK") + 14;
    other.insert(at, "merged");
    ua.sip.writeDatagram(other, ua.boardHost, ua.boardPort);
    const auto loop = ua.await([](const SipMessage &m) { return m.status == 482; });
    QVERIFY(loop);
    QVERIFY(loop->header("Via").contains("branch=z9hG4bKmerged"));
    QTest::qWait(300);
    QCOMPARE(b.rings.count(), 1);
    QCOMPARE(b.board.lineState(2), LineState::OnHook);
}

void TstSipOffers::theBoardsRequestsGoWhereTheInviteCameFrom_data()
{
    // The caller's Contact names an address that is not where its INVITE came from, as a
    // phone behind NAT gives its private one.
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<bool>("byeReachesTheCaller");
    QTest::addRow("rtp_latching") << QByteArray("rtp_latching=true\n") << true;
    QTest::addRow("nat") << QByteArray("nat=true\n") << true;
    QTest::addRow("neither: the Contact is believed") << QByteArray() << false;
}

void TstSipOffers::theBoardsRequestsGoWhereTheInviteCameFrom()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, byeReachesTheCaller);
    SipBoard b(settings);
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    ua.contactOverride = "<sip:ua@127.0.0.9:9>";
    QVERIFY(established(b, ua));
    QCOMPARE(b.board.HangUp(1), 0);
    const auto bye = ua.await([](const SipMessage &m) { return m.request && m.method == "BYE"; }, 1500);
    QCOMPARE(bool(bye), byeReachesTheCaller);
    if (byeReachesTheCaller)
        QTRY_VERIFY(b.log().contains(
            QStringLiteral("as requisições da chamada vão para 127.0.0.1:%1").arg(ua.sip.localPort())));
}

void TstSipOffers::aCallerThatNeverSendsStillHasItsCapture()
{
    // Latching off behind NAT, or a softphone with ICE alone: the caller's RTP never comes.
    SipBoard b;
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    QVERIFY(established(b, ua));
    QTest::qWait(500);
    QCOMPARE(b.board.HangUp(1), 0);
    b.board.flushCaptures();
    const QString sent = b.board.capturePath(1);
    const QString received = QString(sent).replace(QStringLiteral(".wav"), QStringLiteral("-recebido.wav"));
    const auto said = Audio::load(sent, nullptr);
    const auto heard = Audio::load(received, nullptr);
    QVERIFY2(heard, qPrintable(received));
    QVERIFY(said);
    QVERIFY2(std::abs(qsizetype(said->size()) - qsizetype(heard->size())) <= 160,
             qPrintable(QStringLiteral("%1 and %2 samples").arg(said->size()).arg(heard->size())));
    QVERIFY(std::all_of(heard->begin(), heard->end(), [](std::int16_t s) { return s == 0; }));
}

// The include of the moc output after this is needed because the Q_OBJECT class is declared in a
// .cpp file; without it the class's meta-object would be undefined when linking.
FXO_TEST_GUILESS_MAIN(TstSipOffers)
#include "tst_sipoffers.moc"
