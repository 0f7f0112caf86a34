// The board's SIP lines with sipp, an independent SIP peer, as the caller; and the call tool
// against sipp as the one called.
#include "ScriptedUa.h"
#include "SipBoard.h"

#include "Audio.h"
#include "PortReports.h"
#include "TestHome.h"
#include "Ulaw.h"

#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QUdpSocket>

#include <map>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A UDP port free on loopback now, for sipp, which binds the ports it is told to; see startSipp.
quint16 freePort()
{
    // Binding port 0 lets the kernel pick a free port. The probe closes on return, so the number
    // is a hint and not a reservation.
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

QString scenario(const char *name)
{
    // FXO_SIP_SCENARIOS has to be a string literal from the build, because it is joined to "/" at
    // compile time.
    return QStringLiteral(FXO_SIP_SCENARIOS "/") + QLatin1String(name);
}

// The payloads of the RTP packets a socket received, in sequence order.
struct RtpSink {
    // The lambda in the constructor holds this, so the sink stays where it was built. Packets are
    // taken in as the event loop turns, which done() and the QTRY macros see to.
    QUdpSocket socket;
    // Sequence numbers have 16 bits. Counting the wraps keeps the map in sending order: 65535 is
    // stored under 65535, and the 0 that follows it under 65536.
    std::map<int, QByteArray> bySeq;   // extended sequence number -> payload
    // A lastSeq of -1 means that no packet has come yet, so the first one cannot count as a wrap.
    int lastSeq = -1, cycles = 0, packets = 0;
    RtpSink()
    {
        socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            // One readyRead may stand for several datagrams, so the queue is emptied each time.
            while (socket.hasPendingDatagrams()) {
                const QByteArray d = socket.receiveDatagram().data();
                // The fixed RTP header is 12 bytes, so anything no longer than that carries no
                // sound. The low seven bits of byte 1 are the payload type, 0 for PCMU; the mask
                // drops the marker bit.
                if (d.size() <= 12 || (d[1] & 0x7f) != 0)   // PCMU only
                    continue;
                const int seq = (quint8(d[2]) << 8) | quint8(d[3]);
                // A wrap is a jump from near the top of the range to near its bottom. A small step
                // back, such as 501 to 500, is reordering and leaves cycles alone.
                if (lastSeq >= 0 && seq < 0x1000 && lastSeq > 0xf000)
                    ++cycles;
                lastSeq = seq;
                // A repeated packet overwrites its own entry, though packets counts it again. The
                // payload is taken to start right after the fixed header.
                bySeq[cycles * 65536 + seq] = d.mid(12);
                ++packets;
            }
        });
    }
    QByteArray payload() const
    {
        // The map walks its keys in rising order, which undoes any reordering. A lost packet
        // leaves no filler: its neighbours are simply joined.
        QByteArray all;
        for (const auto &[seq, p] : bySeq)
            all += p;
        return all;
    }
};

} // namespace

class TstSipp : public QObject
{
    Q_OBJECT

    QString m_sipp;

    // Starts sipp with the arguments and its own SIP and media ports, and returns once it has
    // bound them (the port is taken as soon as it is). Another program may take a port between
    // our choosing it and sipp binding it: sipp then stops at once ("Unable to bind"), and is
    // started again on others. The SIP port it took, or 0.
    quint16 startSipp(QProcess &p, QStringList args, const QString &folder)
    {
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(folder);   // sipp's own logs go there
        for (int attempt = 0; attempt < 5; ++attempt) {
            const quint16 port = freePort();
            p.start(m_sipp, args + QStringList{QStringLiteral("-p"), QString::number(port), QStringLiteral("-mp"),
                                               QString::number(freePort())});
            if (!p.waitForStarted())
                return 0;
            const auto taken = [port] {
                QUdpSocket probe;
                return !probe.bind(QHostAddress::LocalHost, port);
            };
            if (QTest::qWaitFor([&] { return taken() || p.state() == QProcess::NotRunning; }, 5000)
                && p.state() != QProcess::NotRunning)
                return port;
            p.waitForFinished();
            const QByteArray said = p.readAll();
            if (!said.contains("Unable to bind")) {
                qWarning("sipp did not start: %s", said.constData());
                return 0;
            }
        }
        return 0;
    }
    // sipp answering one call with its own scenario (uas), which then waits for the BYE.
    quint16 startAnswering(QProcess &p, const QTemporaryDir &dir)
    {
        return startSipp(p,
                         {QStringLiteral("-sn"), QStringLiteral("uas"), QStringLiteral("-i"),
                          QStringLiteral("127.0.0.1"), QStringLiteral("-mi"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("-m"), QStringLiteral("1"), QStringLiteral("-nostdin"),
                          QStringLiteral("-timeout"), QStringLiteral("20s")},
                         dir.path());
    }
    // sipp calls service at the board with the scenario; keys are its -key pairs.
    void sipp(QProcess &p, const SipBoard &b, const QString &file, const QString &service, int holdMs = 1000,
              const QStringList &keys = {})
    {
        QStringList args{b.address, QStringLiteral("-sf"), file, QStringLiteral("-s"), service,
                         QStringLiteral("-m"), QStringLiteral("1"), QStringLiteral("-l"), QStringLiteral("1"),
                         QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-mi"),
                         QStringLiteral("127.0.0.1"), QStringLiteral("-d"), QString::number(holdMs),
                         QStringLiteral("-nostdin"), QStringLiteral("-timeout"), QStringLiteral("20s"),
                         QStringLiteral("-timeout_error")};
        for (int i = 0; i + 1 < keys.size(); i += 2)
            args << QStringLiteral("-key") << keys[i] << keys[i + 1];
        QVERIFY2(startSipp(p, args, b.dir.path()), "sipp did not start");
    }
    // sipp calls the port with answer.xml, holding the call holdMs, its audio to rtp; the board
    // answers at the ring and speaks the money value.
    void answeredAndSpokenTo(SipBoard &b, QProcess &caller, const RtpSink &rtp, int port, int holdMs,
                             const QString &money)
    {
        sipp(caller, b, scenario("answer.xml"), QString::number(port), holdMs,
             {QStringLiteral("rtpport"), QString::number(rtp.socket.localPort())});
        QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(port) >= 1, 5000);
        QCOMPARE(b.board.AnswerCall(std::int16_t(port), 0), 0);
        QCOMPARE(b.board.PlayCurrency(std::int16_t(port), money, QStringLiteral("#"), 0), 0);
    }
    // Waits for sipp, keeping the event loop turning; its exit status (0: the scenario ran
    // whole), or -1 when it did not end in time.
    static int done(QProcess &p)
    {
        QDeadlineTimer deadline(25'000);
        while (p.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
            qWarning("%s", p.readAll().constData());
            return -1;
        }
        if (p.exitCode() != 0)
            qWarning("%s", p.readAll().constData());
        return p.exitCode();
    }
    // A copy of the refusal scenario that expects the status.
    static QString refusal(const QTemporaryDir &dir, int status)
    {
        QFile in(scenario("refused.xml"));
        in.open(QIODevice::ReadOnly);
        const QString path = dir.filePath(QStringLiteral("refused-%1.xml").arg(status));
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(in.readAll().replace("STATUS", QByteArray::number(status)));
        return path;
    }

private slots:
    void initTestCase();
    void speechReachesTheCallerSampleForSample();
    void keysByInfoAndByTelephoneEvents();
    void cancelBeforeTheAnswer();
    void callerHangsUpDuringSpeech();
    void refused_data();
    void refused();
    void rtpSilenceEndsTheCall();
    void reInvitesKeepTheCall();
    void floodOfBadDatagramsThenAGoodCall();
    void shortCallsAtAHighRateToOnePort();
    void callToolAgainstSippAnswering();
    void boardCallsOutToSippAnswering();
};

void TstSipp::initTestCase()
{
    // A skip in initTestCase() skips the whole class, so the tests can rely on m_sipp being set.
    m_sipp = QStandardPaths::findExecutable(QStringLiteral("sipp"));
    if (m_sipp.isEmpty())
        QSKIP("sipp (Debian package sip-tester) is not installed; the README's test command installs it");
}

void TstSipp::speechReachesTheCallerSampleForSample()
{
    SipBoard b;
    QVERIFY(b.start());
    RtpSink rtp;
    QProcess caller;
    answeredAndSpokenTo(b, caller, rtp, 2, 5000, QStringLiteral("12,34"));
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(2).contains(PortReport::PlayFinished), 5000);
    QCOMPARE(done(caller), 0);
    QTRY_VERIFY(b.reports(2).contains(PortReport::FarEndHungUp));

    QTemporaryDir out;
    const QString rendered = out.filePath(QStringLiteral("dito.wav"));
    QProcess say;
    say.start(program("softboard-say"),
              {QStringLiteral("money"), QStringLiteral("12,34"), QStringLiteral("--stocksigs"),
               QStringLiteral(FXO_STOCKSIGS), QStringLiteral("--wav"), rendered});
    QVERIFY(say.waitForFinished(10'000) && say.exitCode() == 0);
    const QByteArray want = ulaw(*Audio::load(rendered, nullptr));
    const QByteArray got = rtp.payload();
    QVERIFY2(rtp.packets > 200, qPrintable(QString::number(rtp.packets)));
    QVERIFY2(got.contains(want), qPrintable(QStringLiteral("%1 bytes received").arg(got.size())));
}

void TstSipp::keysByInfoAndByTelephoneEvents()
{
    if (!QFile::exists(QStringLiteral("/usr/share/sip-tester/dtmf_2833_7.pcap")))
        QSKIP("sipp's RFC 4733 capture is not installed");
    // sipp replays the capture through a raw socket, which needs CAP_NET_RAW (root).
    const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    // The socket is opened just to learn whether this user may do so, and closed at once. Without
    // the right the test is skipped rather than failed.
    if (raw < 0)
        QSKIP("sipp's capture replay needs a raw socket, which this user may not open (CAP_NET_RAW)");
    ::close(raw);
    SipBoard b;
    QVERIFY(b.start());
    QProcess caller;
    sipp(caller, b, scenario("keys.xml"), QStringLiteral("3"));
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(3) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(3, 0), 0);
    QCOMPARE(done(caller), 0);
    QTRY_VERIFY(b.reports(3).contains(PortReport::FarEndHungUp));
    // The whole list is compared, so a key reported twice, or in another order, fails the test
    // too.
    QCOMPARE(b.reports(3), QList<int>({5, PortReport::DtmfHash, 7, PortReport::FarEndHungUp}));
}

void TstSipp::cancelBeforeTheAnswer()
{
    SipBoard b;
    QVERIFY(b.start());
    QProcess caller;
    sipp(caller, b, scenario("cancel.xml"), QStringLiteral("1"));
    // Nobody answers here. An exit status of 0 means the scenario ran to its end with the call
    // cancelled.
    QCOMPARE(done(caller), 0);
    QTRY_COMPARE(b.reports(1), QList<int>({PortReport::CallerGaveUp}));
    QCOMPARE(b.board.lineState(1), LineState::OnHook);
    // The ring shows that the call had reached the port, so the report above is about a call that
    // was really offered.
    QVERIFY(b.ringsOf(1) >= 1);
}

void TstSipp::callerHangsUpDuringSpeech()
{
    SipBoard b;
    QVERIFY(b.start());
    RtpSink rtp;
    QProcess caller;
    answeredAndSpokenTo(b, caller, rtp, 4, 1000, QStringLiteral("1234,56"));   // 5 s of speech
    QCOMPARE(done(caller), 0);
    QTRY_VERIFY(b.reports(4).contains(PortReport::FarEndHungUp));
    QVERIFY(!b.board.isPlaying(4));
    QVERIFY(!b.reports(4).contains(PortReport::PlayFinished));
    QCOMPARE(b.board.lineState(4), LineState::OffHook);
    QCOMPARE(b.board.HangUp(4), 0);
}

void TstSipp::refused_data()
{
    QTest::addColumn<QByteArray>("sip");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("pt");
    QTest::addColumn<QString>("codec");
    QTest::addColumn<int>("status");
    QTest::addRow("busy port") << QByteArray() << "1" << "0" << "PCMU" << 486;
    QTest::addRow("port the board lacks") << QByteArray() << "9" << "0" << "PCMU" << 404;
    QTest::addRow("no codec in common") << QByteArray() << "2" << "18" << "G729" << 488;
    QTest::addRow("address not allowed") << QByteArray("allow=10.0.0.0/8, 127.0.0.2/32\n") << "2" << "0" << "PCMU"
                                         << 403;
}

void TstSipp::refused()
{
    QFETCH(QByteArray, sip);
    QFETCH(QString, service);
    QFETCH(QString, pt);
    QFETCH(QString, codec);
    QFETCH(int, status);
    SipBoard b(sip);
    QVERIFY(b.start());
    QCOMPARE(b.board.AnswerCall(1, 0), 0);   // port 1 is busy: off hook
    QTemporaryDir dir;
    QProcess caller;
    sipp(caller, b, refusal(dir, status), service, 0, {QStringLiteral("pt"), pt, QStringLiteral("codec"), codec});
    QCOMPARE(done(caller), 0);
    // A call after it, from 127.0.0.2 (allowed in every row), rings port 4: by then a ring
    // of sipp's call would have come.
    ScriptedUa marker(b.address, QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY(b.markerRings(marker, 4));
    QCOMPARE(b.rings.count(), 1);   // the marker's: sipp's rang no port
    // The board's log says which request it refused, and why.
    QTRY_VERIFY(b.log().contains(QStringLiteral("INVITE de 127.0.0.1:")));
    QVERIFY2(b.log().contains(QStringLiteral("recusado: %1 ").arg(status)), qPrintable(b.log()));
}

void TstSipp::rtpSilenceEndsTheCall()
{
    SipBoard b("rtp_timeout=1\n");
    QVERIFY(b.start());
    QProcess caller;
    sipp(caller, b, scenario("silent.xml"), QStringLiteral("1"), 0,
         {QStringLiteral("rtpport"), QString::number(freePort())});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    QCOMPARE(done(caller), 0);   // it received the board's BYE
    QTRY_COMPARE(b.reports(1), QList<int>({PortReport::FarEndHungUp}));
}

void TstSipp::reInvitesKeepTheCall()
{
    SipBoard b;
    QVERIFY(b.start());
    RtpSink rtp;
    QProcess caller;
    sipp(caller, b, scenario("reinvite.xml"), QStringLiteral("2"), 500,
         {QStringLiteral("rtpport"), QString::number(rtp.socket.localPort())});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(2) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(2, 0), 0);
    QCOMPARE(done(caller), 0);
    // The list must hold this one report, so a renegotiation that the program could mistake for a
    // new call or a hang-up fails the test.
    QTRY_COMPARE(b.reports(2), QList<int>({PortReport::FarEndHungUp}));
    QVERIFY(rtp.packets > 20);
}

void TstSipp::floodOfBadDatagramsThenAGoodCall()
{
    SipBoard b;
    QVERIFY(b.start());
    QUdpSocket flood;
    const QHostAddress board(b.host());
    const quint16 port = b.sipPort().toUShort();
    QRandomGenerator random(4733);
    const QByteArray shapes[] = {
        "INVITE sip:1@x SIP/2.0\r\n\r\n",
        "INVITE sip:1@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:1;branch=z9hG4bKx\r\nContent-Length: "
        "99999\r\n\r\n",
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:9\r\nCSeq: 1 INVITE\r\n\r\n",
        "BYE sip:2@127.0.0.1 SIP/2.0\r\nCall-ID: nada\r\nCSeq: x BYE\r\n\r\n",
        "\r\n\r\n",
    };
    for (int i = 0; i < 10'000; ++i) {
        QByteArray d;
        if (i % 3 == 0) {
            d.resize(random.bounded(1, 1400));
            for (char &c : d)
                c = char(random.bounded(256));
        } else {
            d = shapes[i % std::size(shapes)];
            d[random.bounded(int(d.size()))] = char(random.bounded(256));
        }
        flood.writeDatagram(d, board, port);
        if (i % 500 == 0)
            QCoreApplication::processEvents();
    }
    RtpSink rtp;
    QProcess caller;
    sipp(caller, b, scenario("answer.xml"), QStringLiteral("1"), 500,
         {QStringLiteral("rtpport"), QString::number(rtp.socket.localPort())});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 10'000);
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    QCOMPARE(done(caller), 0);
    QTRY_VERIFY(b.reports(1).contains(PortReport::FarEndHungUp));
    QVERIFY(rtp.packets > 0);
    // The datagrams came first on the same socket: none of them rang a port.
    for (int p = 1; p <= 4; ++p)
        QVERIFY2(!b.reports(p).contains(PortReport::CallerGaveUp), qPrintable(QString::number(p)));
    QCOMPARE(b.ringsOf(1), 1);
}

void TstSipp::shortCallsAtAHighRateToOnePort()
{
    // A board that answers every call at its first ring and hangs up when the caller does:
    // the caller's BYE and the board's own hang-up cross, and the next call takes the first
    // idle port, most often the one just freed. No hang-up may land on the call after the one
    // it was meant for.
    SipBoard b("rtp_timeout=0\n", {}, {}, 8);
    QVERIFY(b.start());
    int answered = 0;
    connect(&b.board, &TelephonyControl::OnRing, this, [&](qint16 port) {
        if (b.board.AnswerCall(port, 0) == 0)
            ++answered;
    });
    connect(&b.board, &TelephonyControl::OnPortValue, this, [&](qint16 port, qint16 value) {
        if (value == PortReport::FarEndHungUp)
            b.board.HangUp(port);
    });
    QProcess caller;
    const int calls = 600;
    QVERIFY(
        startSipp(caller,
                  {b.address, QStringLiteral("-sn"), QStringLiteral("uac"), QStringLiteral("-s"),
                   QStringLiteral("linha"), QStringLiteral("-r"), QStringLiteral("200"), QStringLiteral("-m"),
                   QString::number(calls), QStringLiteral("-l"), QStringLiteral("6"), QStringLiteral("-d"),
                   QStringLiteral("0"), QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-nostdin"),
                   QStringLiteral("-timeout"), QStringLiteral("30s"), QStringLiteral("-timeout_error")},
                  b.dir.path()));
    QCOMPARE(done(caller), 0);   // every call answered, none refused
    QCOMPARE(answered, calls);
    QTRY_COMPARE(b.board.lineState(1), LineState::OnHook);
}

void TstSipp::callToolAgainstSippAnswering()
{
    QProcess answering;
    QTemporaryDir dir;
    const quint16 port = startAnswering(answering, dir);
    QVERIFY(port);
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program("softboard-call"), {QStringLiteral("--to"), QStringLiteral("sip:servico@127.0.0.1:%1").arg(port),
                                           QStringLiteral("--hangup-after"), QStringLiteral("1")});
    QVERIFY(tool.waitForFinished(20'000));
    const QString log = QString::fromUtf8(tool.readAll());
    QCOMPARE(tool.exitCode(), 0);
    QVERIFY2(log.contains(QStringLiteral("atendida (200")) && log.contains(QStringLiteral("desligou (BYE)")),
             qPrintable(log));
    QCOMPARE(done(answering), 0);
}

// A call the board places, answered by an independent SIP stack, which then sees the board's BYE.
void TstSipp::boardCallsOutToSippAnswering()
{
    QProcess answering;
    QTemporaryDir dir;
    const quint16 port = startAnswering(answering, dir);
    QVERIFY(port);
    SipBoard b;
    QVERIFY(b.start());
    QList<CallEvent> events;
    connect(&b.board, &SoftBoard::callEvent, &b.board, [&events](const CallEvent &e) { events << e; });
    QCOMPARE(b.board.MakeCall(3, QStringLiteral("sip:servico@127.0.0.1:%1").arg(port), 10, nullptr), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!events.isEmpty() && events.last().kind == CallEvent::Kind::Answered, 5000);
    QCOMPARE(b.board.SayValue(3, QStringLiteral("number"), QStringLiteral("42"), {}, {}), 0);
    QTest::qWait(500);   // 25 packets of the speech go out before the board hangs up
    QCOMPARE(b.board.HangUp(3), 0);
    QCOMPARE(done(answering), 0);   // sipp's one call ended as its scenario expects: by the board's BYE
    QCOMPARE(events.last().kind, CallEvent::Kind::Ended);
    QCOMPARE(events.last().end.by, CallEnd::By::Board);
    QVERIFY2(events.last().end.figures.packetsSent > 10,
             qPrintable(QString::number(events.last().end.figures.packetsSent)));
}

// The class with Q_OBJECT is defined in a .cpp file, so its generated .moc has to be included
// below for the program to link.
FXO_TEST_GUILESS_MAIN(TstSipp)
#include "tst_sipp.moc"
