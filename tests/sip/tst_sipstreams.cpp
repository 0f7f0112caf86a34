// The board's SIP lines on TCP against those who would hold its descriptors or smuggle a
// request in a body: strangers closed at accept, the caps per address and in all, the
// deadline for a first request, the descriptors kept for the calls, and lengths that cannot
// frame a message.
#include "SipBoard.h"
#include "StreamUa.h"
#include "TestHome.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <memory>

namespace {

// Peer address for connections the board must refuse or count apart from 127.0.0.1. Not every
// system has it configured on loopback, so initTestCase tries it first.
const QHostAddress kStranger(QStringLiteral("127.0.0.2"));

// The tests listen on port 0 and the system picks the port, so the address can only be asked for
// after start(). The cast is unchecked: it holds only while the board's lines are a SipLines.
QString tcpAddress(SipBoard &b)
{
    return static_cast<SipLines *>(b.board.lines().get())->localAddress(SipSettings::Transport::Tcp);
}

} // namespace

class TstSipStreams : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void aStrangerIsClosedAtAccept();
    void connectionsAreCapped_data();
    void connectionsAreCapped();
    void aConnectionMustCarryARequest_data();
    void aConnectionMustCarryARequest();
    void descriptorsKeptForTheCalls();
    void lengthsThatCannotFrame_data();
    void lengthsThatCannotFrame();
};

void TstSipStreams::initTestCase()
{
    // The socket is never used for traffic; binding it only shows that the address exists. A QSKIP
    // in initTestCase skips every test of the class, also those that need no second address.
    QUdpSocket probe;
    if (!probe.bind(kStranger, 0))
        QSKIP("no second loopback address (127.0.0.2) to play the stranger from");
}

void TstSipStreams::aStrangerIsClosedAtAccept()
{
    SipBoard b("listen=udp:127.0.0.1:0, tcp:127.0.0.1:0\nallow=127.0.0.1/32\n");
    QVERIFY(b.start());
    StreamUa stranger;
    // The connect itself succeeds: the kernel completes the TCP handshake before the board can
    // judge the peer, so the refusal shows as a close afterwards.
    QVERIFY(stranger.connectTo(tcpAddress(b), kStranger));
    // Read while the socket is still connected, since Qt resets the local port to 0 on close and
    // the log line could then not be matched.
    const quint16 port = stranger.socket.localPort();
    QVERIFY(stranger.closedSilentlyWithin(1000));
    QTRY_VERIFY(
        b.log().contains(QStringLiteral("conexão de 127.0.0.2:%1 recusada: endereço fora de [sip] allow").arg(port)));
    // Many more cost one log line.
    for (int i = 0; i < 50; ++i) {
        StreamUa again;
        QVERIFY(again.connectTo(tcpAddress(b), kStranger));
        QVERIFY(again.closedSilentlyWithin(1000));
    }
    // Leaves time for a late line to reach the log. The text counted has no port in it, so a line
    // for any of the 51 connections would match.
    QTest::qWait(100);
    QCOMPARE(b.log().count(QStringLiteral("conexão de 127.0.0.2")), 1);
}

void TstSipStreams::connectionsAreCapped_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("from");     // the address of each connection, in order
    QTest::addColumn<QList<bool>>("kept");
    QTest::addColumn<QString>("logged");
    const QString one = QStringLiteral("127.0.0.1"), three = QStringLiteral("127.0.0.3"),
                  four = QStringLiteral("127.0.0.4");
    QTest::addRow("per address") << QByteArray("max_connections_per_address=3\n")
                                 << QStringList{one, one, one, one, three} << QList<bool>{true, true, true, false, true}
                                 << "max_connections_per_address";
    // Two connections from one address and one from another make 3, so the fourth is refused
    // though its own address has none open. The closing parenthesis in the expected text keeps it
    // from matching max_connections_per_address.
    QTest::addRow("in all") << QByteArray("max_connections=3\n") << QStringList{one, one, three, four}
                            << QList<bool>{true, true, true, false} << "max_connections)";
}

void TstSipStreams::connectionsAreCapped()
{
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, from);
    QFETCH(QList<bool>, kept);
    QFETCH(QString, logged);
    SipBoard b("listen=tcp:127.0.0.1:0\n" + settings);
    QVERIFY(b.start());
    // Holds every client until the test ends; one destroyed earlier would close its connection and
    // free a place under the cap.
    std::vector<std::unique_ptr<StreamUa>> streams;
    for (const QString &address : from) {
        streams.push_back(std::make_unique<StreamUa>());
        QVERIFY(streams.back()->connectTo(tcpAddress(b), QHostAddress(address)));
        // Gives the board time to take each connection before the next comes, so that the order in
        // the row decides which one is over the cap.
        QTest::qWait(50);
    }
    // Only the first check waits, 300 ms for pending closes to arrive; by then the others can be
    // judged at once.
    for (std::size_t i = 0; i < streams.size(); ++i)
        QVERIFY2(streams[i]->openAfter(i ? 0 : 300) == kept[qsizetype(i)],
                 qPrintable(QStringLiteral("connection %1").arg(i + 1)));
    QTRY_VERIFY(b.log().contains(logged));
}

void TstSipStreams::aConnectionMustCarryARequest_data()
{
    QTest::addColumn<bool>("request");   // an OPTIONS first
    QTest::addColumn<bool>("kept");      // open after the timeout passed twice
    QTest::addRow("CRLFs alone") << false << false;
    QTest::addRow("a request, then CRLFs") << true << true;
}

void TstSipStreams::aConnectionMustCarryARequest()
{
    QFETCH(bool, request);
    QFETCH(bool, kept);
    SipBoard b("listen=tcp:127.0.0.1:0\nconnection_timeout=1\n");
    QVERIFY(b.start());
    StreamUa ua;
    QVERIFY(ua.connectTo(tcpAddress(b)));
    if (request) {
        // The 200 shows that the board has taken a complete request before the keep-alives start.
        ua.write(ua.request("OPTIONS", "1"));
        const auto ok = ua.next();
        QVERIFY(ok && ok->status == 200);
    }
    // Keep-alive CRLFs, every 200 ms for 2 s.
    bool open = true;
    // Ten rounds of 200 ms make 2 s, twice the timeout of 1 s. The loop stops at the first close,
    // so nothing more is written to a closed connection.
    for (int i = 0; i < 10 && open; ++i) {
        ua.write("\r\n\r\n");
        open = ua.openAfter(200);
    }
    QCOMPARE(open, kept);
    if (!kept)
        QTRY_VERIFY(b.log().contains(QStringLiteral("nenhuma requisição completa em 1 s")));
}

void TstSipStreams::descriptorsKeptForTheCalls()
{
    // A limit that leaves a few descriptors past what the board keeps for its one port's calls.
    SipBoard b("listen=udp:127.0.0.1:0, tcp:127.0.0.1:0\nmax_connections_per_address=100000\n", {},
               SoftBoard::Cadence{}, 1);
    rlimit was{};
    getrlimit(RLIMIT_NOFILE, &was);
    int open = 0;
    // F_GETFD fails on a number that is not open, so this counts the descriptors in use before the
    // limit is set. With 20 open the limit below becomes 148.
    for (int fd = 0; fd < 4096; ++fd)
        open += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    // Only the soft limit changes. The hard one stays as it was, so the old value can be set again
    // without privileges.
    rlimit low = was;
    low.rlim_cur = rlim_t(open + 64 + 4 + 60);
    QVERIFY(setrlimit(RLIMIT_NOFILE, &low) == 0);
    // The limit holds for the whole process, and a failed QVERIFY returns early; the guard
    // restores it for the later tests either way.
    const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &was); });
    QVERIFY(b.start());
    std::vector<std::unique_ptr<StreamUa>> streams;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        streams.push_back(std::make_unique<StreamUa>());
        // A connect that fails leaves refused false, so the test fails below instead of taking the
        // client's own trouble for the board's refusal.
        if (!streams.back()->connectTo(tcpAddress(b)))
            break;
        refused = streams.back()->closedSilentlyWithin(100);
    }
    QVERIFY2(refused, "every connection was kept");
    QTRY_VERIFY(b.log().contains(QStringLiteral("descritores de arquivo")));
    // A call still rings, and is answered with its audio.
    ScriptedUa caller(b.address);
    // The streams are still open here, so the call is set up with the descriptors nearly used up.
    caller.invite("1", caller.sdp());
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    const auto ok = caller.final();
    QVERIFY(ok);
    QCOMPARE(ok->status, 200);
    caller.takeAnswer(*ok);
    caller.ack(*ok);
    QVERIFY(caller.rtpWithin(300) > 0);
}

void TstSipStreams::lengthsThatCannotFrame_data()
{
    QTest::addColumn<QByteArray>("lengths");   // the Content-Length headers of the first request
    QTest::addRow("2^32, read as 0 by libre") << QByteArray("Content-Length: 4294967296\r\n");
    QTest::addRow("negative") << QByteArray("Content-Length: -1\r\n");
    QTest::addRow("not a number") << QByteArray("Content-Length: abc\r\n");
    QTest::addRow("past the message cap") << QByteArray("Content-Length: 70000\r\n");
    // The l header is SIP's compact form of Content-Length, so one message claims both 0 and 400
    // bytes.
    QTest::addRow("two that differ") << QByteArray("Content-Length: 0\r\nl: 400\r\n");
}

void TstSipStreams::lengthsThatCannotFrame()
{
    QFETCH(QByteArray, lengths);
    SipBoard b("listen=tcp:127.0.0.1:0\n");
    QVERIFY(b.start());
    StreamUa ua;
    QVERIFY(ua.connectTo(tcpAddress(b)));
    // The body is a whole INVITE of its own: framed as 0 bytes, it would be the next message.
    const QByteArray inner = ua.request("INVITE", "2", "Content-Type: application/sdp\r\n", {}, "smuggled");
    // Both messages go in one write, so the INVITE follows directly on the headers of the OPTIONS.
    ua.write(ua.request("OPTIONS", "1", lengths, {}, "outer") + inner);
    const auto answer = ua.next();
    QVERIFY(answer);
    QCOMPARE(answer->status, 400);
    // Without a usable length there is no telling where the next message starts, so the connection
    // has to end with the 400.
    QVERIFY(ua.closedSilentlyWithin(2000));
    // Time for the inner INVITE to ring, had it been read as a message; without the wait a count
    // of 0 would prove little.
    QTest::qWait(200);
    QCOMPARE(b.rings.count(), 0);
    QTRY_VERIFY(b.log().contains(QStringLiteral("Content-Length")));
}

FXO_TEST_GUILESS_MAIN(TstSipStreams)
#include "tst_sipstreams.moc"
