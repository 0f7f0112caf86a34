// What a hostile network cannot do to the board's calls: a stranger, at an address outside
// [sip] allow, who knows a call's ids and its RTP port, reaches neither the call, nor its
// keys, nor its capture, nor the board's log beyond a counted line.
#include "ScriptedUa.h"
#include "SipBoard.h"
#include "TestHome.h"

#include "Audio.h"
#include "PortReports.h"

#include <QCryptographicHash>

#include <cmath>

extern "C" {
#include <rem_g711.h>
}

namespace {

// The second loopback address stands for another host: Linux answers on all of 127/8.
const QHostAddress kStranger(QStringLiteral("127.0.0.2"));

// A DTMF tone as μ-law: what an in-band key sounds like on the line.
QByteArray tone(char key, int samples)
{
    static const std::map<char, std::pair<double, double>> freqs{{'5', {770, 1336}}, {'9', {852, 1477}}};
    const auto [low, high] = freqs.at(key);
    QByteArray out;
    for (int i = 0; i < samples; ++i) {
        const double t = double(i) / 8000.0;
        out.append(
            char(g711_pcm2ulaw(std::int16_t(8000 * (std::sin(2 * M_PI * low * t) + std::sin(2 * M_PI * high * t))))));
    }
    return out;
}

// The Authorization header that answers a 401's challenge for the user ana with password,
// for the request URI given, with the count nc.
QByteArray digest(const SipMessage &challenge, const QByteArray &password, const QByteArray &uri,
                  const QByteArray &nc = "00000001")
{
    const QString header = QString::fromLatin1(challenge.header("WWW-Authenticate"));
    const auto field = [&header](const char *name) {
        const QRegularExpression quoted(QStringLiteral("%1=\"([^\"]*)\"").arg(QLatin1String(name)));
        return quoted.match(header).captured(1).toLatin1();
    };
    const QByteArray realm = field("realm"), nonce = field("nonce");
    const auto md5 = [](const QByteArray &t) { return QCryptographicHash::hash(t, QCryptographicHash::Md5).toHex(); };
    const QByteArray ha1 = md5("ana:" + realm + ':' + password), ha2 = md5("INVITE:" + uri);
    const QByteArray response = md5(ha1 + ':' + nonce + ':' + nc + ":c0ffee:auth:" + ha2);
    return "Authorization: Digest username=\"ana\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri
        + "\", response=\"" + response + "\", algorithm=MD5, qop=auth, nc=" + nc + ", cnonce=\"c0ffee\"\r\n";
}

double peak(const QString &wav)
{
    const auto samples = Audio::load(wav, nullptr);
    double most = 0;
    if (samples) {
        for (std::int16_t s : *samples)
            most = std::max(most, std::abs(double(s)));
    }
    return most;
}

} // namespace

class TstSipHostile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void strangerReachesNoCall();
    void anotherSourceInTheCallerOwnStream();
    void latchingTakesTheFirstSourceOnly();
    void floodFromOutsideIsCountedNotLogged();
    void answersToNothingAreCountedInTheLog();
    void callersMustAuthenticate_data();
    void callersMustAuthenticate();
};

void TstSipHostile::initTestCase()
{
    QUdpSocket probe;
    if (!probe.bind(kStranger, 0))
        QSKIP("no second loopback address (127.0.0.2) to play the stranger from");
}

void TstSipHostile::strangerReachesNoCall()
{
    SipBoard b("allow=127.0.0.1/32\nrtp_ports=41000-41199\n");
    QVERIFY(b.start());
    ScriptedUa caller(b.address);
    QVERIFY(b.call(caller, 1, caller.sdp()));

    // The stranger knows everything on the path: the call's ids, tags and RTP port.
    ScriptedUa stranger(b.address, kStranger);
    stranger.callId = caller.callId;
    stranger.fromTag = caller.fromTag;
    stranger.toTag = caller.toTag;
    stranger.target = caller.target;
    stranger.cseq = 10;
    stranger.answer = caller.answer;
    stranger.sendEvent(101, 9, 1, 8000, 0xbad);
    for (int i = 0; i < 25; ++i)   // half a second of an in-band 5
        stranger.sendRtp(0, quint16(100 + i), quint32(160 * i), 0xbad, tone('5', 160));
    stranger.sendRtcp(0xbad);
    // Blindly, at every RTP port of the range, as a sweep with no SIP at all would.
    for (quint16 port = 41000; port < 41200; port += 2) {
        stranger.answer.port = port;
        stranger.sendEvent(101, 5, 1, 8000, 0xbad);
    }
    stranger.answer = caller.answer;
    for (const QByteArray method : {"INFO", "INVITE", "BYE"}) {
        const QByteArray body = method == "INFO" ? QByteArray("Signal=7\r\nDuration=160\r\n")
                                                 : method == "INVITE" ? stranger.sdp() : QByteArray();
        stranger.inDialog(method, body,
                          method == "INFO" ? QByteArray("Content-Type: application/dtmf-relay\r\n") : QByteArray());
        const auto refused = stranger.final(method);
        QVERIFY2(refused, method.constData());
        QCOMPARE(refused->status, 403);
    }
    // The caller's own key still arrives, and its audio alone is in the capture. It went
    // last, to the same socket: a key of the stranger's, taken, would be reported before it.
    caller.sendEvent(101, 3, 500, 16000, 0x600d);
    for (int i = 0; i < 25; ++i)
        caller.sendRtp(0, quint16(600 + i), quint32(20000 + 160 * i), 0x600d, QByteArray(160, char(0xff)));
    QTRY_VERIFY(!b.reports(1).isEmpty());
    QCOMPARE(b.reports(1), QList<int>({3}));
    QCOMPARE(b.board.lineState(1), LineState::OffHook);
    QVERIFY(caller.rtpWithin(200) > 0);   // and the call's audio still goes to the caller alone
    QCOMPARE(stranger.rtpPackets, 0);
    caller.inDialog("BYE");
    QVERIFY(caller.final("BYE"));
    QTRY_VERIFY(b.reports(1).contains(PortReport::FarEndHungUp));
    b.board.flushCaptures();
    const QString received = b.board.capturePath(1).replace(QStringLiteral(".wav"), QStringLiteral("-recebido.wav"));
    QVERIFY2(QFile::exists(received), qPrintable(received));
    // μ-law 0xff is silence, within a step or two; the stranger's tone peaks near 16000.
    QVERIFY2(peak(received) < 100, qPrintable(QStringLiteral("%1: peak %2").arg(received).arg(peak(received))));
    // The two captures of the call line up: the same length, within a frame.
    const auto sent = Audio::load(b.board.capturePath(1), nullptr);
    const auto heard = Audio::load(received, nullptr);
    QVERIFY(sent && heard);
    QVERIFY2(std::abs(qsizetype(sent->size()) - qsizetype(heard->size())) <= 160,
             qPrintable(QStringLiteral("%1 and %2 samples").arg(sent->size()).arg(heard->size())));
    // The log says who was refused, once per source and kind, with a count.
    QTRY_VERIFY(b.log().contains(QStringLiteral("RTP de 127.0.0.2:")));
    QTRY_VERIFY(b.log().contains(QStringLiteral("de 127.0.0.2:%1 para").arg(stranger.sip.localPort())));
    QCOMPARE(b.log().count(QStringLiteral("RTCP de 127.0.0.2:")), 1);
}

void TstSipHostile::anotherSourceInTheCallerOwnStream()
{
    SipBoard b;
    QVERIFY(b.start());
    ScriptedUa caller(b.address);
    QVERIFY(b.call(caller, 1, caller.sdp()));
    // The first SSRC heard is the call's until the next offer; another from the same
    // address is dropped.
    caller.sendEvent(101, 1, 1, 160, 0xaaaa);
    caller.sendEvent(101, 2, 10, 320, 0xbbbb);
    QTRY_COMPARE(b.reports(1), QList<int>({1}));
    caller.inDialog("INVITE", caller.sdp());
    const auto again = caller.final();
    QVERIFY(again && again->status == 200);
    caller.ack(*again);
    caller.sendEvent(101, 4, 20, 480, 0xbbbb);
    QTRY_COMPARE(b.reports(1), QList<int>({1, 4}));
}

void TstSipHostile::latchingTakesTheFirstSourceOnly()
{
    SipBoard b("rtp_latching=true\n");
    QVERIFY(b.start());
    ScriptedUa caller(b.address);
    // Behind a NAT the SDP names an address the packets never come from.
    QVERIFY(b.call(caller, 1, caller.sdp("0 101", "a=rtpmap:101 telephone-event/8000\r\n", "IN IP4 127.0.0.9")));
    caller.sendEvent(101, 6, 1, 160, 0x1);
    QTRY_COMPARE(b.reports(1), QList<int>({6}));
    QVERIFY(caller.rtpWithin(300) > 0);   // answered where the packets came from
    ScriptedUa stranger(b.address, kStranger);
    stranger.answer = caller.answer;
    stranger.sendEvent(101, 8, 1, 160, 0x1);
    // The caller's next key, sent after it to the same socket, comes next.
    caller.sendEvent(101, 7, 2, 320, 0x1);
    QTRY_VERIFY(b.reports(1).size() >= 2);
    QCOMPARE(b.reports(1), QList<int>({6, 7}));
}

void TstSipHostile::floodFromOutsideIsCountedNotLogged()
{
    SipBoard b("allow=127.0.0.1/32\n");
    QVERIFY(b.start());
    ScriptedUa stranger(b.address, kStranger);
    // In bursts of 50, each taken whole before the next (its last one answered), so that no
    // datagram is lost to a full socket; the finish says how many the log left out.
    for (int i = 0; i < 500; ++i) {
        stranger.callId = QByteArray::number(i);
        stranger.target = "sip:1@" + b.address.toLatin1();
        stranger.inDialog(i % 2 ? "OPTIONS" : "REGISTER");
        if (i % 50 == 49)
            QVERIFY(stranger.final("OPTIONS"));
    }
    const QString log = b.logOnceFinished();
    QCOMPARE(log.count(QStringLiteral("127.0.0.2")), 2);
    QVERIFY2(log.contains(QStringLiteral("mais 499 requisições de 127.0.0.2 recusadas")), qPrintable(log));
    QCOMPARE(b.rings.count(), 0);
}

// Answers to nothing the lines sent, or to what they have done with (a 200 OK sent again
// after its transaction ended), pass libre's transactions: the lines take them, and the
// board's log counts them, one line per source every 10 s, where libre would print each on
// stderr ("unhandeled response").
void TstSipHostile::answersToNothingAreCountedInTheLog()
{
    SipBoard b;
    QVERIFY(b.start());
    ScriptedUa ua(b.address);
    for (int i = 0; i < 50; ++i) {
        const QByteArray n = QByteArray::number(i);
        ua.sip.writeDatagram("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP " + b.address.toLatin1() + ";branch=z9hG4bKstray" + n
                                 + "\r\nFrom: <sip:1@" + b.address.toLatin1() + ">;tag=b" + n + "\r\nTo: <sip:ua@"
                                 + ua.address().toLatin1() + ">;tag=u" + n + "\r\nCall-ID: stray" + n
                                 + "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
                             ua.boardHost, ua.boardPort);
    }
    // Answered after them, so every one of them was read before.
    ua.callId = "after-the-strays";
    ua.target = "sip:1@" + b.address.toLatin1();
    ua.inDialog("OPTIONS");
    QVERIFY(ua.final("OPTIONS"));
    const QString log = b.logOnceFinished();
    QCOMPARE(log.count(QStringLiteral("descartada: não responde a nada em curso")), 1);
    QVERIFY2(log.contains(QStringLiteral("resposta 200 OK (INVITE) de %1 descartada").arg(ua.address())),
             qPrintable(log));
    // The finish says how many the line left out.
    QVERIFY2(log.contains(QStringLiteral("mais 49 respostas de 127.0.0.1 descartadas")), qPrintable(log));
}

void TstSipHostile::callersMustAuthenticate_data()
{
    QTest::addColumn<QByteArray>("password");   // what the caller answers the challenge with; empty: nothing
    QTest::addColumn<QByteArray>("uri");        // the digest's; empty: the request's
    QTest::addColumn<bool>("replay");           // the same Authorization once more
    QTest::addColumn<bool>("rings");
    QTest::addColumn<QByteArray>("thenRight");  // after the refusal, the right password on the same nonce
    QTest::addColumn<QString>("logged");        // what the board's log says of it
    QTest::addRow("no credentials") << QByteArray() << QByteArray() << false << false << QByteArray()
                                    << "sem credenciais";
    QTest::addRow("a wrong password") << QByteArray("errada") << QByteArray() << false << false << QByteArray()
                                      << "senha errada do usuário \"ana\" de 127.0.0.1, a 1ª seguida";
    QTest::addRow("a wrong password spends its nonce") << QByteArray("errada") << QByteArray() << false << false
                                                       << QByteArray("segredo") << "senha errada do usuário \"ana\"";
    QTest::addRow("the right password") << QByteArray("segredo") << QByteArray() << false << true << QByteArray() << "";
    QTest::addRow("a digest for another URI") << QByteArray("segredo") << QByteArray("sip:2@outro") << false << false
                                              << QByteArray() << "o digest é de outro URI";
    QTest::addRow("a replayed Authorization") << QByteArray("segredo") << QByteArray() << true << false << QByteArray()
                                              << "repetida";
}

void TstSipHostile::callersMustAuthenticate()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, uri);
    QFETCH(bool, replay);
    QFETCH(bool, rings);
    QFETCH(QByteArray, thenRight);
    QFETCH(QString, logged);
    SipBoard b("caller_password=segredo\n");
    QVERIFY(b.start());
    ScriptedUa caller(b.address);
    caller.invite("1", caller.sdp());
    auto challenge = caller.final();
    QVERIFY(challenge);
    QCOMPARE(challenge->status, 401);
    caller.ack(*challenge);
    QCOMPARE(b.rings.count(), 0);
    if (password.isEmpty()) {
        caller.retry(caller.sdp(), {});
        auto again = caller.final();
        QVERIFY(again && again->status == 401);
        QTRY_VERIFY(b.log().contains(logged));
        return;
    }
    const QByteArray digestUri = uri.isEmpty() ? caller.target : uri;
    const QByteArray authorization = digest(*challenge, password, digestUri);
    caller.retry(caller.sdp(), authorization);
    if (replay) {
        QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);   // the first time, it rings
        ScriptedUa eavesdropper(b.address);
        eavesdropper.invite("1", eavesdropper.sdp(), authorization);   // heard on the way and sent again
        const auto again = eavesdropper.final();
        QVERIFY(again);
        QCOMPARE(again->status, 401);   // everything in it holds but its count, already seen
        QTRY_VERIFY(b.log().contains(logged));
        return;
    }
    if (rings) {
        QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
        return;
    }
    const auto again = caller.final();
    QVERIFY(again);
    QCOMPARE(again->status, 401);
    if (!thenRight.isEmpty()) {
        caller.ack(*again);
        QTest::qWait(600);   // past the wait a wrong password imposes
        caller.retry(caller.sdp(), digest(*challenge, thenRight, digestUri, "00000002"));
        const auto spent = caller.final();
        QVERIFY(spent);
        QCOMPARE(spent->status, 401);
    }
    QTRY_VERIFY2(b.log().contains(logged), qPrintable(b.log()));
    // A caller after it who gives the password rings port 4, once the wait a wrong password
    // imposes on its address has passed; by then a ring of port 1 would have come.
    QTest::qWait(600);
    ScriptedUa next(b.address);
    next.invite("4", next.sdp());
    const auto asked = next.final();
    QVERIFY(asked && asked->status == 401);
    next.ack(*asked);
    next.retry(next.sdp(), digest(*asked, "segredo", next.target));
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(4) >= 1, 5000);
    QCOMPARE(b.ringsOf(1), 0);
}

FXO_TEST_GUILESS_MAIN(TstSipHostile)
#include "tst_siphostile.moc"
