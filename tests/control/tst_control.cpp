// The control API in-process, against a board on its own lines: who may connect, what a
// command gets back, the events of a call, what becomes of a client that goes or that does not
// read, and what it leaves behind.
#include "ControlServer.h"
#include "control/ControlClient.h"
#include "softboard/LocalBoard.h"
#include "SoftBoard.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QProcess>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace {

// Shared by the server's settings and the requests, both ApiClient's and the raw ones, so a
// refusal comes from what a test changes in the header or path. It is plain ASCII, so the
// fromLatin1 in Api loses nothing.
const QByteArray kToken = "um-token-de-teste-0123456789";

// A board on its own lines, with the control API in front of it.
struct Api : LocalBoard {
    // Being a member of the derived struct, it is destroyed before the LocalBoard base, and so
    // before the board it was given.
    std::unique_ptr<ControlServer> server;
    // Stays empty when the server did not start. The constructor only warns, so a test that wants
    // the plain reason checks this first.
    QString address;

    // Takes the settings by value and overwrites the address, port and token. The other settings,
    // such as maxClients, queueKb, onDisconnect or the TLS files, stay as the test chose them.
    explicit Api(ControlSettings settings = {})
    {
        board.StockSigsPath(QStringLiteral(FXO_STOCKSIGS));
        board.StartParlorKit();
        settings.address = QHostAddress::LocalHost;
        // Port 0 has the system pick a free port, so tests running side by side do not collide.
        // The port really in use is known only after start(), from address().
        settings.port = 0;
        settings.token = QString::fromLatin1(kToken);
        server = std::make_unique<ControlServer>(board, settings, dir.filePath(QStringLiteral("capturas")));
        QString error;
        if (server->start(&error))
            address = server->address();
        else
            qWarning("%s", qPrintable(error));
    }
    quint16 port() const { return quint16(address.section(QLatin1Char(':'), -1).toUInt()); }
};

// A client of the api, with its token.
struct ApiClient : Client {
    // Only begins the connection. The handshake needs the event loop, so a test calls connected()
    // before its first command.
    explicit ApiClient(const Api &api) : Client(api.address, kToken) {}
};

// The status line the API answers an upgrade request with, as raw HTTP.
int upgradeStatus(quint16 port, const QByteArray &headers, const QByteArray &path = "/")
{
    // A plain socket, because the tests need the HTTP status itself. The waits below block without
    // running this thread's event loop, so the answer has to come from a server that does not
    // depend on that loop.
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(3000))
        return -1;
    // Each header passed in must bring its own \r\n, since only the blank line that ends the
    // request is added after them. With no headers, the version line is followed directly by that
    // blank line.
    s.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + headers + "\r\n");
    if (!s.waitForReadyRead(3000))
        return -1;
    // "HTTP/1.1 101 Switching Protocols" splits at the spaces, and the second piece gives 101. A
    // first line with no second piece gives -1, the same as no connection or no answer within 3
    // seconds.
    const QList<QByteArray> line = s.readLine().split(' ');
    return line.size() > 1 ? line[1].toInt() : -1;
}

int openDescriptors()
{
    // Listing the folder opens a descriptor of its own, so the number means little by itself. It
    // is for comparing two counts taken in the same way.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

QJsonObject object(const char *json)
{
    // Text that does not parse gives an empty object and no error, so a typo in a command shows up
    // as the server's refusal of a message with no op.
    return QJsonDocument::fromJson(json).object();
}

} // namespace

// Each test builds its own Api, so calls, clients and settings never carry over from one test, or
// one data row, to the next.
class TstControl : public QObject
{
    Q_OBJECT

private slots:
    void whoMayConnect_data();
    void whoMayConnect();
    void pastMaxClientsIs503();
    void answers_data();
    void answers();
    void malformedInputKeepsTheConnection();
    void messageOver64kIsClosedWith1009();
    void aCallDrivenFromTheApi();
    void everyClientHearsTheEvents();
    void clientThatGoesAway_data();
    void clientThatGoesAway();
    void clientThatDoesNotReadIsClosedWith1008();
    void manyClientsComeAndGoLeavingNothing();
    void overTls();
};

void TstControl::whoMayConnect_data()
{
    // The headers are raw bytes with their line endings, put into the request as they stand. 101
    // means the upgrade was accepted.
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addRow("the token") << QByteArray("Authorization: Bearer " + kToken + "\r\n") << QByteArray("/") << 101;
    // Only the header's name and the scheme change case, as HTTP allows. The token keeps its own.
    QTest::addRow("the token, scheme in any case")
        << QByteArray("authorization: bearer " + kToken + "\r\n") << QByteArray("/") << 101;
    QTest::addRow("no token") << QByteArray() << QByteArray("/") << 401;
    QTest::addRow("a wrong token") << QByteArray("Authorization: Bearer errado\r\n") << QByteArray("/") << 401;
    // Sends "um-token-d", the first ten characters. A comparison that stopped at the end of the
    // shorter text would let it in.
    QTest::addRow("the token as a prefix")
        << QByteArray("Authorization: Bearer " + kToken.left(10) + "\r\n") << QByteArray("/") << 401;
    QTest::addRow("basic, not bearer") << QByteArray("Authorization: Basic " + kToken.toBase64() + "\r\n")
                                       << QByteArray("/") << 401;
    // The token is right here, so the path alone decides, and the answer is 404 and not 401.
    QTest::addRow("another path") << QByteArray("Authorization: Bearer " + kToken + "\r\n") << QByteArray("/outro")
                                  << 404;
}

void TstControl::whoMayConnect()
{
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, path);
    Api api;
    // Without this, a server that failed to start would give port 0 and a status of -1, which
    // hides the real reason.
    QVERIFY(!api.address.isEmpty());
    QTEST(upgradeStatus(api.port(), headers, path), "status");
}

void TstControl::pastMaxClientsIs503()
{
    ControlSettings s;
    s.maxClients = 2;
    Api api(s);
    ApiClient one(api), two(api);
    QVERIFY(one.connected() && two.connected());
    // connected() tells only that the client's side is done, so the server's own count is waited
    // for. The refusal below depends on that count being at the limit.
    QTRY_COMPARE(api.server->clients(), 2);
    QCOMPARE(upgradeStatus(api.port(), "Authorization: Bearer " + kToken + "\r\n"), 503);
    two.ws.close();
    // The place is free only once the server has noticed the close. Asking before that could still
    // get a 503.
    QTRY_COMPARE(api.server->clients(), 1);
    QCOMPARE(upgradeStatus(api.port(), "Authorization: Bearer " + kToken + "\r\n"), 101);
}

// A command, and what its answer holds: ok, or the code and words of its refusal.
void TstControl::answers_data()
{
    // The text is a part of the refusal's words, not the whole. For a row whose ok is true, code
    // and text are placeholders that answers() never reads.
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addRow("ports") << QByteArray(R"({"op":"ports"})") << true << 0 << "";
    QTest::addRow("an unknown op") << QByteArray(R"({"op":"frob"})") << false << 8 << "op \"frob\" desconhecida";
    QTest::addRow("no op") << QByteArray(R"({"port":1})") << false << 8 << "campo \"op\"";
    QTest::addRow("no port") << QByteArray(R"({"op":"hangup"})") << false << 8 << "campo \"port\" de hangup: falta";
    QTest::addRow("a port as text") << QByteArray(R"({"op":"hangup","port":"1"})") << false << 8
                                    << "deve ser um número inteiro";
    // 1.5 must be refused, not cut down to port 1, which exists.
    QTest::addRow("a port with a fraction")
        << QByteArray(R"({"op":"hangup","port":1.5})") << false << 8 << "deve ser um número inteiro";
    // The port is a proper integer but outside 1 to 2, so the code is 3. A field that is missing,
    // unknown or of the wrong type gets 8.
    QTest::addRow("a port the board lacks")
        << QByteArray(R"({"op":"answer","port":9})") << false << 3 << "campo \"port\" de answer: 9 fora de 1 a 2";
    QTest::addRow("port 0") << QByteArray(R"({"op":"stop","port":0})") << false << 3
                            << "Porta inexistente na placa: campo \"port\"";
    QTest::addRow("a field it does not know")
        << QByteArray(R"({"op":"stop","port":1,"now":true})") << false << 8 << "campo \"now\" desconhecido";
    QTest::addRow("say without a value") << QByteArray(R"({"op":"say","port":1,"kind":"money"})") << false << 8
                                         << "campo \"value\"";
    // Every field is right, but no call was offered, so the line's state refuses it with code 7.
    // The play, collect and record rows below use the same idle port and still get 8: their fields
    // are judged before the line's state.
    QTest::addRow("say on a port on hook")
        << QByteArray(R"({"op":"say","port":1,"kind":"money","value":"1"})") << false << 7 << "no gancho";
    QTest::addRow("play items not a list")
        << QByteArray(R"({"op":"play","port":1,"items":"x"})") << false << 8 << "lista de itens";
    QTest::addRow("play an item of no kind")
        << QByteArray(R"({"op":"play","port":1,"items":[{"value":"x"}]})") << false << 8 << "items[0]";
    QTest::addRow("collect too many digits")
        << QByteArray(R"({"op":"collect","port":1,"max_digits":500})") << false << 8 << "max_digits";
    QTest::addRow("collect with flush as text")
        << QByteArray(R"({"op":"collect","port":1,"flush":"sim"})") << false << 8 << "true ou false";
    QTest::addRow("record into another folder")
        << QByteArray(R"({"op":"record","port":1,"file":"../x.wav"})") << false << 8 << "sem pastas";
    QTest::addRow("record to an absolute path")
        << QByteArray(R"({"op":"record","port":1,"file":"/tmp/x.wav"})") << false << 8 << "sem pastas";
    // A destination of one space counts as empty, and has its own code, 41, instead of the 8 for a
    // malformed field.
    QTest::addRow("dial nowhere") << QByteArray(R"({"op":"dial","port":1,"to":" "})") << false << 41 << "destino vazio";
    QTest::addRow("dial with no patience")
        << QByteArray(R"({"op":"dial","port":1,"to":"sip:1@x","timeout_s":0})") << false << 8 << "timeout_s";
}

void TstControl::answers()
{
    QFETCH(QByteArray, command);
    QFETCH(bool, ok);
    Api api;
    ApiClient c(api);
    QVERIFY(c.connected());
    // Parsed first because run() takes an object and adds the id to it. The reply is then found by
    // that id.
    const QJsonObject reply = c.run(QJsonDocument::fromJson(command).object());
    // A refusal must carry the command's id too. Without it run() would time out and return an
    // empty object.
    QCOMPARE(reply.value(QLatin1String("id")).toInt(), c.id);
    QCOMPARE(reply.value(QLatin1String("ok")).toBool(), ok);
    if (ok)
        return;
    QTEST(reply.value(QLatin1String("code")).toInt(), "code");
    QFETCH(QString, text);
    QVERIFY2(reply.value(QLatin1String("text")).toString().contains(text),
             qPrintable(reply.value(QLatin1String("text")).toString()));
}

void TstControl::malformedInputKeepsTheConnection()
{
    Api api;
    ApiClient c(api);
    QVERIFY(c.connected());
    // The first is not JSON at all. The others are JSON by the standard, but not objects, so they
    // can hold neither an op nor an id.
    for (const char *bad : {"{não é json", "[1,2,3]", "42", "\"texto\""}) {
        // raw() takes the next message to arrive, whatever it is, because these replies have no id
        // to be found by.
        const QJsonObject reply = c.raw(QString::fromUtf8(bad));
        // The default of true makes a reply without "ok", or no reply at all, fail here instead of
        // passing as false.
        QCOMPARE(reply.value(QLatin1String("ok")).toBool(true), false);
        QCOMPARE(reply.value(QLatin1String("code")).toInt(), 8);
        // A missing key would be undefined, which isNull() does not accept, so the reply must hold
        // an explicit null id.
        QVERIFY(reply.value(QLatin1String("id")).isNull());
    }
    QVERIFY(c.run(object(R"({"op":"ports"})")).value(QLatin1String("ok")).toBool());
    QCOMPARE(c.closed.count(), 0);
}

void TstControl::messageOver64kIsClosedWith1009()
{
    Api api;
    ApiClient c(api);
    QVERIFY(c.connected());
    // Each x is one byte in UTF-8, so the message is 70,000 bytes, past the 65,536 of 64 KB.
    c.ws.sendTextMessage(QString(70'000, QLatin1Char('x')));
    QTRY_COMPARE(c.closed.count(), 1);
    QCOMPARE(c.ws.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
}

// A call from its ring to its end, driven by the API: the events in order, with what they carry.
void TstControl::aCallDrivenFromTheApi()
{
    Api api;
    ApiClient c(api);
    QVERIFY(c.connected());
    QVERIFY(api.lines().offerCall(2, 0, {QStringLiteral("sip:ana@x"), QStringLiteral("sip:2@y"), QStringLiteral("id@x"),
                                         QStringLiteral("192.0.2.7:5070")}));
    QTRY_VERIFY(c.events().contains(QStringLiteral("ring")));
    const QJsonObject ring = c.event(QStringLiteral("ring"));
    QCOMPARE(ring.value(QLatin1String("port")).toInt(), 2);
    QCOMPARE(ring.value(QLatin1String("from")).toString(), QStringLiteral("sip:ana@x"));
    QCOMPARE(ring.value(QLatin1String("peer")).toString(), QStringLiteral("192.0.2.7:5070"));
    // Unix time in seconds is past 1.7e9, while a clock counted from the start of the process
    // would be far below it.
    QVERIFY(ring.value(QLatin1String("ts")).toDouble() > 1.7e9);
    const QJsonObject answered = c.run(object(R"({"op":"answer","port":2})"));
    QVERIFY(answered.value(QLatin1String("ok")).toBool());
    QCOMPARE(answered.value(QLatin1String("call")).toInteger(), ring.value(QLatin1String("call")).toInteger());
    // Collecting begins before the keys are pressed. With max_digits at 2, the second key
    // completes it, and 4 then 2 gives "42" without waiting for the 3 seconds to run out.
    QVERIFY(c.run(object(R"({"op":"collect","port":2,"max_digits":2,"first_timeout_ms":3000})"))
                .value(QLatin1String("ok"))
                .toBool());
    QVERIFY(api.lines().pressKey(2, '4'));
    QVERIFY(api.lines().pressKey(2, '2'));
    QTRY_VERIFY(c.events().contains(QStringLiteral("collected")));
    QCOMPARE(c.event(QStringLiteral("collected")).value(QLatin1String("digits")).toString(), QStringLiteral("42"));
    // event() returns the first match, so this is the key event of the 4.
    QCOMPARE(c.event(QStringLiteral("key")).value(QLatin1String("via")).toString(), QStringLiteral("local"));
    QVERIFY(
        c.run(object(R"({"op":"say","port":2,"kind":"cardinal","value":"7"})")).value(QLatin1String("ok")).toBool());
    QTRY_VERIFY_WITH_TIMEOUT(c.events().contains(QStringLiteral("played")), 5000);
    QCOMPARE(c.event(QStringLiteral("played")).value(QLatin1String("reason")).toString(), QStringLiteral("done"));
    const QJsonObject ports = c.run(object(R"({"op":"ports"})"));
    // The list is in port order and counts from 0, so index 1 is port 2.
    const QJsonObject two = ports.value(QLatin1String("ports")).toArray().at(1).toObject();
    QCOMPARE(two.value(QLatin1String("state")).toString(), QStringLiteral("offhook"));
    QCOMPARE(two.value(QLatin1String("call_id")).toString(), QStringLiteral("id@x"));
    QVERIFY(c.run(object(R"({"op":"hangup","port":2})")).value(QLatin1String("ok")).toBool());
    QTRY_VERIFY(c.events().contains(QStringLiteral("ended")));
    QCOMPARE(c.event(QStringLiteral("ended")).value(QLatin1String("by")).toString(), QStringLiteral("board"));
    // The list is compared whole, so an extra, missing or misplaced event fails. The answers to
    // commands are not in it, as events() skips messages without an "event" field. Having waited
    // for "ended", the list is complete.
    QCOMPARE(c.events(), (QStringList{"ring", "answered", "key", "value", "key", "value", "collected", "played",
                                      "value", "ended"}));
    // Every event, the "value" ones included, must carry the call number that came with the ring.
    for (const QJsonObject &m : c.received) {
        if (m.contains(QLatin1String("event")))
            QCOMPARE(m.value(QLatin1String("call")).toInteger(), ring.value(QLatin1String("call")).toInteger());
    }
}

void TstControl::everyClientHearsTheEvents()
{
    Api api;
    ApiClient one(api), two(api);
    QVERIFY(one.connected() && two.connected());
    // Neither client has sent a command: being connected is enough to hear the events.
    QVERIFY(api.lines().offerCall(1));
    QTRY_VERIFY(one.events().contains(QStringLiteral("ring")) && two.events().contains(QStringLiteral("ring")));
}

void TstControl::clientThatGoesAway_data()
{
    QTest::addColumn<ControlSettings::OnDisconnect>("onDisconnect");
    QTest::addColumn<LineState>("after");
    // Only the leaving client's line differs between the rows: it stays off hook or goes back on
    // hook.
    QTest::addRow("continue") << ControlSettings::OnDisconnect::Continue << LineState::OffHook;
    QTest::addRow("hangup") << ControlSettings::OnDisconnect::HangUp << LineState::OnHook;
}

// Its calls go on, or are hung up; another's are never touched.
void TstControl::clientThatGoesAway()
{
    QFETCH(ControlSettings::OnDisconnect, onDisconnect);
    ControlSettings s;
    s.onDisconnect = onDisconnect;
    Api api(s);
    auto leaving = std::make_unique<ApiClient>(api);
    ApiClient staying(api);
    QVERIFY(leaving->connected() && staying.connected());
    QVERIFY(api.lines().offerCall(1) && api.lines().offerCall(2));
    // Each client answers one call, and that is what makes the call its own when it leaves.
    QVERIFY(leaving->run(object(R"({"op":"answer","port":1})")).value(QLatin1String("ok")).toBool());
    QVERIFY(staying.run(object(R"({"op":"answer","port":2})")).value(QLatin1String("ok")).toBool());
    leaving->ws.close();
    QTRY_COMPARE(api.server->clients(), 1);
    // The state is read once, with no retry, so the server has to apply onDisconnect before it
    // takes the client out of its count.
    QTEST(api.board.lineState(1), "after");
    QCOMPARE(api.board.lineState(2), LineState::OffHook);
}

// The beat never waits for a client: one that stops reading is let go once its queue is full,
// and the others go on.
void TstControl::clientThatDoesNotReadIsClosedWith1008()
{
    ControlSettings s;
    s.queueKb = 64;
    Api api(s);
    ApiClient reading(api);
    QVERIFY(reading.connected());
    // A client that upgrades and then reads nothing, with the smallest receive buffer.
    QTcpSocket idle;
    idle.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    idle.setReadBufferSize(4096);   // Qt would read on for it otherwise
    idle.connectToHost(QHostAddress::LocalHost, api.port());
    QVERIFY(idle.waitForConnected(3000));
    // Nothing ever reads from this socket. Qt takes in at most 4096 bytes for it, then the
    // system's buffers fill, and after them the server's queue for this client.
    idle.write("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer "
               + kToken + "\r\n\r\n");
    // The count reaching 2 shows that the upgrade was accepted, without reading the answer to it.
    QTRY_COMPARE(api.server->clients(), 2);
    QVERIFY(api.lines().offerCall(1));
    // Answered on the board itself, so no client's command took this call.
    QCOMPARE(api.board.AnswerCall(1, 0), 0);
    // Keys from another thread, as the lines press them, each two events, until the idle
    // client has been let go.
    std::atomic<int> pressed{0};
    std::atomic<bool> done{false};
    // The keys need a thread of their own because this one must run the event loop, in which the
    // reading client takes in its messages.
    std::thread keys([&] {
        while (!done) {
            api.lines().pressKey(1, '5');
            // A pause of 1 ms after every 20 keys holds the rate to about 20 keys, or 40 events,
            // per millisecond, so that the client that reads can keep up.
            if (++pressed % 20 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The result is kept and checked only after the join. A failed QVERIFY returns from the
    // function, and destroying a thread that is still joinable ends the whole process.
    const bool letGo = QTest::qWaitFor([&] { return api.server->clients() == 1; }, 60'000);
    done = true;
    keys.join();
    QVERIFY2(letGo, qPrintable(QStringLiteral("the idle client was never let go (%1 keys)").arg(pressed.load())));
    // 1,000 keys mean at least 2,000 messages. The comparison is >= because the events of the call
    // itself are received as well. The thread has been joined, so pressed no longer changes.
    QTRY_VERIFY2_WITH_TIMEOUT(reading.received.size() >= 2 * pressed,   // it had every event
                 qPrintable(QStringLiteral("%1 received, %2 keys").arg(reading.received.size()).arg(pressed)), 30'000);
    // The one that reads is still served.
    QVERIFY(reading.run(object(R"({"op":"ports"})")).value(QLatin1String("ok")).toBool());
    QCOMPARE(reading.closed.count(), 0);
}

void TstControl::manyClientsComeAndGoLeavingNothing()
{
    Api api;
    {
        ApiClient warm(api);   // Qt's own first-use allocations, before counting
        QVERIFY(warm.connected());
    }
    // The first client must be gone before counting. Otherwise its descriptors would raise the
    // baseline and could hide a leak of the same size.
    QTRY_COMPARE(api.server->clients(), 0);
    const int before = openDescriptors();
    // 50 rounds of 4 make 200 clients, each destroyed at the end of its round without a close()
    // from the test, plus 50 refused requests.
    for (int round = 0; round < 50; ++round) {
        std::vector<std::unique_ptr<ApiClient>> clients;
        for (int i = 0; i < 4; ++i)
            clients.push_back(std::make_unique<ApiClient>(api));
        for (auto &c : clients)
            QVERIFY(c->connected());
        // No headers means no token. A refused connection has to leave nothing behind either.
        QCOMPARE(upgradeStatus(api.port(), {}), 401);
    }
    QTRY_COMPARE(api.server->clients(), 0);
    // Tried again until it holds, as a descriptor may close a little after the count of clients
    // drops. Fewer than before is fine, hence <=.
    QTRY_VERIFY2(openDescriptors() <= before,
                 qPrintable(QStringLiteral("%1 descriptors, %2 before").arg(openDescriptors()).arg(before)));
}

void TstControl::overTls()
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        QSKIP("openssl is not installed: no certificate to serve wss with");
    QTemporaryDir tls;
    const QString key = tls.filePath(QStringLiteral("key.pem")), cert = tls.filePath(QStringLiteral("cert.pem"));
    QProcess make;
    // Makes a self-signed certificate. The client connects by IP address, so the address must be
    // in subjectAltName for the host check to pass, and -nodes leaves the key unencrypted, so no
    // passphrase is needed to load it.
    make.start(openssl,
               {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"),
                QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    QVERIFY(make.waitForFinished(20'000) && make.exitCode() == 0);
    ControlSettings s;
    s.tlsCertificate = cert;
    s.tlsKey = key;
    Api api(s);
    QVERIFY(!api.address.isEmpty());
    // Client opens its connection in the constructor, which leaves no moment to set the TLS
    // configuration. That has to be in place before open(), so this test uses a socket of its own.
    QWebSocket ws;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // The certificate signs itself, so it is made the one authority the client accepts.
    // Verification stays on, and no error has to be ignored.
    config.setCaCertificates(QSslCertificate::fromPath(cert));
    ws.setSslConfiguration(config);
    QList<QJsonObject> received;
    connect(&ws, &QWebSocket::textMessageReceived, &ws,
            [&received](const QString &t) { received << QJsonDocument::fromJson(t.toUtf8()).object(); });
    QNetworkRequest request(QUrl(QStringLiteral("wss://%1/").arg(api.address)));
    request.setRawHeader("Authorization", "Bearer " + kToken);
    ws.open(request);
    QTRY_COMPARE_WITH_TIMEOUT(ws.state(), QAbstractSocket::ConnectedState, 5000);
    ws.sendTextMessage(QStringLiteral(R"({"id":1,"op":"ports"})"));
    QTRY_COMPARE(received.size(), 1);
    QVERIFY(received.first().value(QLatin1String("ok")).toBool());
    // Plain WebSocket to a wss server gets no upgrade.
    QCOMPARE(upgradeStatus(api.port(), "Authorization: Bearer " + kToken + "\r\n"), -1);
}

FXO_TEST_GUILESS_MAIN(TstControl)
#include "tst_control.moc"
