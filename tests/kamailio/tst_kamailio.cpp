// The Kamailio set-ups of deploy/kamailio/, started as a user starts them, on free ports of
// this machine: the registrar, with sipp registering and being called, a TLS client
// registering over TLS, and the software board itself registering (over UDP and TLS) and
// called through it; the dispatcher, with sipp standing in for the boards behind it,
// spreading calls, failing over on 503 and on silence, and taking a board out and back in by
// its answers to OPTIONS; and three softboard-serve boards behind it, one killed and one
// drained while calls come at a steady rate.
#include "Kamailio.h"
#include "sip/SipBoard.h"

#include "PortReports.h"
#include "TestHome.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>

#include <csignal>
#include <map>

using namespace KamailioTest;

namespace {

QString config(const char *name)
{
    return QStringLiteral(FXO_KAMAILIO_DEPLOY "/") + QLatin1String(name);
}
QString scenario(const char *name)
{
    return QStringLiteral(FXO_KAMAILIO_SCENARIOS "/") + QLatin1String(name);
}
QString define(const char *name, const QString &text)
{
    return QStringLiteral("%1=\"%2\"").arg(QLatin1String(name), text);
}

// The user the tests add to a copy of the shipped user table.
const QString kUser = QStringLiteral("placa7");
const QString kPassword = QStringLiteral("segredo-do-teste");

// A copy of the shipped user table, with the test's user, in Kamailio's folder: the DBURL
// define that points at it.
QString userTable(const Kamailio &k)
{
    const QString copy = k.path(QStringLiteral("db_text"));
    if (!copyFiles(config("db_text"), copy))
        return {};
    QFile table(QDir(copy).filePath(QStringLiteral("subscriber")));
    if (!table.open(QIODevice::Append))
        return {};
    table.write(QStringLiteral("7:%1::%2\n").arg(kUser, kPassword).toUtf8());
    return define("DBURL", QStringLiteral("text://") + copy);
}

// What a caller's log says: the board (Contact) that answered each call, by the call's
// number (sipp's Call-IDs are NUMBER-PID@HOST), and the calls that ended well.
struct CallerLog {
    std::map<QString, int> answeredBy;   // Contact URI -> calls
    QMap<int, QString> boardOf;          // call -> Contact URI
    QSet<int> ended;
    QMap<int, qint64> placedMs, answeredMs;   // on sipp's clock
    explicit CallerLog(const QStringList &lines)
    {
        for (const QString &line : lines) {
            const QStringList f = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            const int call = f.value(1).section(QLatin1Char('-'), 0, 0).toInt();
            if (f.size() == 3 && f[0] == QLatin1String("answered")) {
                ++answeredBy[f[2]];
                boardOf.insert(call, f[2]);
            } else if (f.size() == 2 && f[0] == QLatin1String("ended")) {
                ended.insert(call);
            } else if (f.size() == 3 && f[0] == QLatin1String("placed")) {
                placedMs.insert(call, f[2].toLongLong());
            } else if (f.size() == 3 && f[0] == QLatin1String("answered-at")) {
                answeredMs.insert(call, f[2].toLongLong());
            }
        }
    }
    // Whether a Contact is the board at the address: sip:[USER@]ADDRESS.
    static bool isAt(const QString &contact, const QString &address)
    {
        const qsizetype before = contact.size() - address.size() - 1;
        return contact.endsWith(address) && before >= 0
            && (contact[before] == QLatin1Char('@') || contact[before] == QLatin1Char(':'));
    }
    // Calls answered by the board at the address.
    int answeredAt(const QString &address) const
    {
        int calls = 0;
        for (const auto &[contact, n] : answeredBy)
            calls += isAt(contact, address) ? n : 0;
        return calls;
    }
    // Whether the call was answered by the board at the address.
    bool answeredAt(int call, const QString &address) const
    {
        return boardOf.contains(call) && isAt(boardOf.value(call), address);
    }
};

// A board that never answers: a socket that only counts the INVITEs it is sent.
struct SilentBoard {
    QUdpSocket socket;
    QSet<QByteArray> invites;   // Call-IDs
    SilentBoard()
    {
        socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            while (socket.hasPendingDatagrams()) {
                const QByteArray d = socket.receiveDatagram().data();
                static const QRegularExpression callId(QStringLiteral("\r\nCall-ID: *([^\r]+)"),
                                                       QRegularExpression::CaseInsensitiveOption);
                if (d.startsWith("INVITE "))
                    invites.insert(callId.match(QString::fromLatin1(d)).captured(1).toLatin1());
            }
        });
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(socket.localPort()); }
};

// Reads one SIP message from a stream (TLS), up to its Content-Length.
QByteArray readSipMessage(QSslSocket &socket, QByteArray &buffer, int deadlineMs = 10'000)
{
    const QDeadlineTimer deadline(deadlineMs);
    while (!deadline.hasExpired()) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end >= 0) {
            static const QRegularExpression length(QStringLiteral("\r\n(Content-Length|l): *([0-9]+)"),
                                                   QRegularExpression::CaseInsensitiveOption);
            const int body = length.match(QString::fromLatin1(buffer.left(end + 2))).captured(2).toInt();
            if (buffer.size() >= end + 4 + body) {
                const QByteArray message = buffer.left(end + 4 + body);
                buffer.remove(0, end + 4 + body);
                return message;
            }
        }
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        buffer += socket.readAll();
    }
    return {};
}

QByteArray md5(const QByteArray &text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// Hosts of the test's own for boards: a network namespace each, with an address of its own
// on a bridge whose address (.1) is this machine's side, where Kamailio and sipp listen, so
// that the boards are as separate from each other and from the proxy as the network can make
// them. Made with ip netns, which needs root; removed when it ends. Where it cannot be made,
// ready() is false and why() says why.
class BoardHosts
{
public:
    explicit BoardHosts(int count)
    {
        m_ip = findProgram(QStringLiteral("ip"));
        if (m_ip.isEmpty()) {
            m_why = QStringLiteral("the ip program (Debian package iproute2) is not installed");
            return;
        }
        if (::geteuid() != 0) {
            m_why = QStringLiteral("network namespaces need root");
            return;
        }
        removeLeftovers();
        const qint64 pid = QCoreApplication::applicationPid();
        m_tag = QStringLiteral("fxo%1").arg(pid);
        // A /24 of 10.254 that no interface or route of this machine uses.
        QProcess show;
        show.start(m_ip, {QStringLiteral("-4"), QStringLiteral("-o"), QStringLiteral("addr")});
        show.waitForFinished(10'000);
        QByteArray inUse = show.readAll();
        show.start(m_ip, {QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show"),
                          QStringLiteral("table"), QStringLiteral("all")});
        show.waitForFinished(10'000);
        inUse += show.readAll();
        for (int i = 0; i < 250 && m_net < 0; ++i) {
            const int net = int((pid + i) % 250) + 1;
            if (!inUse.contains("10.254." + QByteArray::number(net) + '.'))
                m_net = net;
        }
        if (m_net < 0) {
            m_why = QStringLiteral("no free network in 10.254.0.0/16");
            return;
        }
        const QString bridge = m_tag + QLatin1Char('b');
        if (!ip({QStringLiteral("link"), QStringLiteral("add"), bridge, QStringLiteral("type"),
                 QStringLiteral("bridge")}))
            return;
        m_bridge = bridge;
        if (!ip({QStringLiteral("addr"), QStringLiteral("add"), hostAddress() + QStringLiteral("/24"),
                 QStringLiteral("dev"), bridge})
            || !ip({QStringLiteral("link"), QStringLiteral("set"), bridge, QStringLiteral("up")}))
            return;
        for (int i = 0; i < count; ++i) {
            const QString ns = QStringLiteral("%1-%2").arg(m_tag).arg(i);
            const QString veth = QStringLiteral("%1v%2").arg(m_tag).arg(i);
            if (!ip({QStringLiteral("netns"), QStringLiteral("add"), ns}))
                return;
            m_namespaces << ns;
            if (!ip({QStringLiteral("link"), QStringLiteral("add"), veth, QStringLiteral("type"),
                     QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("eth0"),
                     QStringLiteral("netns"), ns}))
                return;
            m_veths << veth;
            if (!ip({QStringLiteral("link"), QStringLiteral("set"), veth, QStringLiteral("master"), bridge,
                     QStringLiteral("up")})
                || !ip({QStringLiteral("-n"), ns, QStringLiteral("addr"), QStringLiteral("add"),
                        boardAddress(i) + QStringLiteral("/24"), QStringLiteral("dev"), QStringLiteral("eth0")})
                || !ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("eth0"),
                        QStringLiteral("up")})
                || !ip({QStringLiteral("-n"), ns, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                        QStringLiteral("up")}))
                return;
        }
        m_ready = true;
    }
    ~BoardHosts()
    {
        // A veth pair goes with either end; a namespace, once no process is left in it.
        for (const QString &veth : std::as_const(m_veths))
            ip({QStringLiteral("link"), QStringLiteral("delete"), veth});
        for (const QString &ns : std::as_const(m_namespaces))
            ip({QStringLiteral("netns"), QStringLiteral("delete"), ns});
        if (!m_bridge.isEmpty())
            ip({QStringLiteral("link"), QStringLiteral("delete"), m_bridge});
    }
    BoardHosts(const BoardHosts &) = delete;
    BoardHosts &operator=(const BoardHosts &) = delete;

    bool ready() const { return m_ready; }
    QString why() const { return m_why; }
    QString hostAddress() const { return QStringLiteral("10.254.%1.1").arg(m_net); }
    QString boardAddress(int i) const { return QStringLiteral("10.254.%1.%2").arg(m_net).arg(11 + i); }
    QString network() const { return QStringLiteral("10.254.%1.0/24").arg(m_net); }
    // Starts a program in host i's namespace: ip netns exec runs it in place of itself, so
    // the process's PID is the program's.
    void start(QProcess &process, int i, const QString &program, const QStringList &args) const
    {
        process.start(m_ip, QStringList{QStringLiteral("netns"), QStringLiteral("exec"), m_namespaces.value(i), program}
                                + args);
    }

private:
    // What a run of this test that was killed left: namespaces and links named after a
    // process that is gone.
    void removeLeftovers()
    {
        static const QRegularExpression name(QStringLiteral("\\b(fxo([0-9]+)(-[0-9]+|b|v[0-9]+))\\b"));
        for (const QStringList &list :
             {QStringList{QStringLiteral("netns"), QStringLiteral("list")},
              QStringList{QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show")}}) {
            QProcess p;
            p.start(m_ip, list);
            p.waitForFinished(10'000);
            const QString text = QString::fromLocal8Bit(p.readAll());
            for (auto it = name.globalMatch(text); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                if (QFile::exists(QStringLiteral("/proc/") + m.captured(2)))
                    continue;
                if (m.captured(3).startsWith(QLatin1Char('-')))
                    ip({QStringLiteral("netns"), QStringLiteral("delete"), m.captured(1)});
                else
                    ip({QStringLiteral("link"), QStringLiteral("delete"), m.captured(1)});
            }
        }
        m_why.clear();
    }

    bool ip(const QStringList &args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(m_ip, args);
        if (p.waitForFinished(10'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return true;
        m_why =
            QStringLiteral("ip %1: %2").arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAll()).trimmed());
        return false;
    }

    QString m_ip, m_why, m_tag, m_bridge;
    QStringList m_namespaces, m_veths;
    int m_net = -1;
    bool m_ready = false;
};

} // namespace

class TstKamailio : public QObject
{
    Q_OBJECT

    // A board stand-in answering OPTIONS with the status.
    static QString boardScenario(const QString &folder, int optionsStatus)
    {
        return scenarioCopy(scenario("board.xml"), folder, QStringLiteral("board-%1.xml").arg(optionsStatus),
                            {{"OPTIONS_STATUS", QByteArray::number(optionsStatus)}});
    }
    // The dispatcher's list of boards, in Kamailio's folder: the DS_LIST define.
    static QString boardList(const Kamailio &k, const QStringList &boards)
    {
        QFile list(k.path(QStringLiteral("dispatcher.list")));
        list.open(QIODevice::WriteOnly);
        list.write("# set address\n");
        for (const QString &b : boards)
            list.write("1 sip:" + b.toLatin1() + " 0\n");
        return define("DS_LIST", list.fileName());
    }
    // The defines of the registrar's TLS listener (on a free TCP port), with a certificate for
    // 127.0.0.1 made in Kamailio's folder (certificate.pem, key.pem); empty, with the reason
    // to skip, when this machine cannot have it.
    static QStringList tlsListener(Kamailio &k, QString *skip)
    {
        if (!QFile::exists(QDir(Kamailio::modulePath()).filePath(QStringLiteral("tls.so")))) {
            *skip = QStringLiteral("Kamailio's TLS module (Debian package kamailio-tls-modules) is not installed; "
                                   "the README's test command installs it");
            return {};
        }
        *skip = makeCertificate(k.dir());
        if (!skip->isEmpty())
            return {};
        k.useTlsPort();
        return {QStringLiteral("WITH_TLS"), define("TLS_CERTIFICATE", k.path(QStringLiteral("certificate.pem"))),
                define("TLS_KEY", k.path(QStringLiteral("key.pem")))};
    }
    // sipp places calls to service through Kamailio at the rate, each held for holdMs.
    static bool call(Sipp &caller, const Kamailio &k, int calls, int rate, int holdMs = 200,
                     const QString &service = QStringLiteral("servico"))
    {
        return caller.start(scenario("caller.xml"),
                            {k.address(), QStringLiteral("-s"), service, QStringLiteral("-m"), QString::number(calls),
                             QStringLiteral("-r"), QString::number(rate), QStringLiteral("-l"), QStringLiteral("50"),
                             QStringLiteral("-d"), QString::number(holdMs), QStringLiteral("-timeout"),
                             QStringLiteral("50s"), QStringLiteral("-timeout_error")});
    }

private slots:
    void initTestCase();
    void registration_data();
    void registration();
    void registrationOverTls();
    void callsSpreadOverTheBoards();
    void failover_data();
    void failover();
    void noBoardLeftAnswers503();
    void optionsTakeABoardOutAndBackIn();
    void boardRegistersAndIsCalled_data();
    void boardRegistersAndIsCalled();
    void failoverOfRealBoards();
};

void TstKamailio::initTestCase()
{
    if (Kamailio::program().isEmpty())
        QSKIP("kamailio (Debian package kamailio) is not installed; the README's test command installs it");
    if (Sipp::program().isEmpty())
        QSKIP("sipp (Debian package sip-tester) is not installed; the README's test command installs it");
}

void TstKamailio::registration_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");
    QTest::addRow("right password") << kUser << kPassword << 200;
    QTest::addRow("the shipped table's user") << QStringLiteral("placa1") << QStringLiteral("troque-esta-senha") << 200;
    QTest::addRow("wrong password") << kUser << QStringLiteral("errada") << 403;
    QTest::addRow("unknown user") << QStringLiteral("ninguem") << kPassword << 403;
}

// A board registers (challenged, then with its digest); a call to sip:USER@registrar then
// reaches the Contact it registered, and nothing does when it was refused.
void TstKamailio::registration()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, status);
    Kamailio k(config("registrar.cfg"));
    const QString users = userTable(k);
    QVERIFY(!users.isEmpty());
    QVERIFY2(k.start({users}), qPrintable(k.failure()));

    Sipp board(k.dir());
    QVERIFY(board.startAnswering(boardScenario(k.dir(), 200)));
    Sipp registering(k.dir());
    QVERIFY(registering.start(scenarioCopy(scenario("register.xml"), k.dir(), QStringLiteral("register.xml"),
                                           {{"STATUS", QByteArray::number(status)}}),
                              {k.address(), QStringLiteral("-s"), user, QStringLiteral("-au"), user,
                               QStringLiteral("-ap"), password, QStringLiteral("-key"), QStringLiteral("contactport"),
                               QString::number(board.port()), QStringLiteral("-key"), QStringLiteral("expires"),
                               QStringLiteral("60"), QStringLiteral("-m"), QStringLiteral("1"),
                               QStringLiteral("-timeout"), QStringLiteral("10s"), QStringLiteral("-timeout_error")}));
    QCOMPARE(registering.wait(), 0);

    Sipp caller(k.dir());
    if (status == 200) {
        QVERIFY(call(caller, k, 1, 1, 200, user));
        QCOMPARE(caller.wait(), 0);
        const CallerLog log(caller.logLines());
        QCOMPARE(log.answeredAt(board.address()), 1);
        QCOMPARE(log.ended.size(), 1);
    } else {
        const QString refused = scenarioCopy(QStringLiteral(FXO_SIP_SCENARIOS "/refused.xml"), k.dir(),
                                             QStringLiteral("refused.xml"), {{"STATUS", "404"}});
        QVERIFY(caller.start(refused,
                             {k.address(), QStringLiteral("-s"), user, QStringLiteral("-m"), QStringLiteral("1"),
                              QStringLiteral("-key"), QStringLiteral("pt"), QStringLiteral("0"), QStringLiteral("-key"),
                              QStringLiteral("codec"), QStringLiteral("PCMU"), QStringLiteral("-timeout"),
                              QStringLiteral("10s"), QStringLiteral("-timeout_error")}));
        QCOMPARE(caller.wait(), 0);
        QVERIFY(board.logLines().isEmpty());
        QVERIFY2(k.log().contains(QStringLiteral("refused: wrong user or password")), qPrintable(k.log()));
    }
}

// The registrar's TLS listener (WITH_TLS, a certificate made here): a client that checks the
// certificate registers over TLS with its digest.
void TstKamailio::registrationOverTls()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here");
    Kamailio k(config("registrar.cfg"));
    QString skip;
    const QStringList tls = tlsListener(k, &skip);
    if (tls.isEmpty())
        QSKIP(qPrintable(skip));
    const QString users = userTable(k);
    QVERIFY(!users.isEmpty());
    QVERIFY2(k.start(QStringList{users} + tls), qPrintable(k.failure()));
    const quint16 tlsPort = k.tlsPort();

    QSslSocket client;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(QSslCertificate::fromPath(k.path(QStringLiteral("certificate.pem"))));
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    client.setSslConfiguration(conf);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), tlsPort);
    QVERIFY2(client.waitForEncrypted(10'000), qPrintable(client.errorString()));

    const QByteArray host = "127.0.0.1:" + QByteArray::number(tlsPort);
    const QByteArray local = "127.0.0.1:" + QByteArray::number(client.localPort());
    const QByteArray uri = "sip:" + host + ";transport=tls";
    const QByteArray callId = randomToken() + "@tls", tag = randomToken();
    auto registerRequest = [&](int cseq, const QByteArray &authorization) {
        return "REGISTER " + uri + " SIP/2.0\r\nVia: SIP/2.0/TLS " + local + ";branch=z9hG4bK" + randomToken()
            + ";rport\r\nFrom: <sip:" + kUser.toLatin1() + "@127.0.0.1>;tag=" + tag + "\r\nTo: <sip:" + kUser.toLatin1()
            + "@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: " + QByteArray::number(cseq)
            + " REGISTER\r\nContact: <sip:" + kUser.toLatin1() + "@" + local + ";transport=tls>\r\nExpires: 60\r\n"
            + authorization + "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    };
    QByteArray buffer;
    client.write(registerRequest(1, {}));
    const QByteArray challenge = readSipMessage(client, buffer);
    QVERIFY2(challenge.startsWith("SIP/2.0 401 "), challenge.constData());
    const QString head = QString::fromLatin1(challenge);
    auto param = [&](const char *name) {
        return QRegularExpression(QStringLiteral("WWW-Authenticate:.*[ ,]%1=\"?([^\",\r]+)").arg(QLatin1String(name)),
                                  QRegularExpression::CaseInsensitiveOption)
            .match(head)
            .captured(1)
            .toLatin1();
    };
    const QByteArray realm = param("realm"), nonce = param("nonce"), qop = param("qop");
    QCOMPARE(realm, QByteArray("127.0.0.1"));
    QVERIFY(qop.contains("auth"));
    const QByteArray cnonce = randomToken(), nc = "00000001";
    const QByteArray response = md5(md5(kUser.toLatin1() + ':' + realm + ':' + kPassword.toLatin1()) + ':' + nonce + ':'
                                    + nc + ':' + cnonce + ":auth:" + md5("REGISTER:" + uri));
    client.write(registerRequest(2, "Authorization: Digest username=\"" + kUser.toLatin1() + "\", realm=\"" + realm
                                        + "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\"" + response
                                        + "\", algorithm=MD5, cnonce=\"" + cnonce + "\", qop=auth, nc=" + nc + "\r\n"));
    const QByteArray answer = readSipMessage(client, buffer);
    QVERIFY2(answer.startsWith("SIP/2.0 200 "), answer.constData());
    const QString where = k.rpc({QStringLiteral("ul.lookup"), QStringLiteral("location"), kUser});
    QVERIFY2(where.contains(QStringLiteral("transport=tls")) && where.contains(QStringLiteral("Socket: tls:")),
             qPrintable(where));
}

// Round robin: every board answers its share of the calls, and every call ends well through
// the proxy (ACK and BYE along the Record-Route).
void TstKamailio::callsSpreadOverTheBoards()
{
    Kamailio k(config("dispatcher.cfg"));
    std::vector<std::unique_ptr<Sipp>> boards;
    QStringList addresses;
    for (int i = 0; i < 3; ++i) {
        boards.push_back(std::make_unique<Sipp>(k.dir()));
        QVERIFY(boards.back()->startAnswering(boardScenario(k.dir(), 200)));
        addresses << boards.back()->address();
    }
    QVERIFY2(k.start({boardList(k, addresses), QStringLiteral("PING_INTERVAL=1")}), qPrintable(k.failure()));
    const int calls = 30;
    Sipp caller(k.dir());
    QVERIFY(call(caller, k, calls, 20));
    QCOMPARE(caller.wait(), 0);
    const CallerLog log(caller.logLines());
    QCOMPARE(log.ended.size(), calls);
    for (const QString &a : addresses) {
        const int share = log.answeredAt(a);
        QVERIFY2(share >= calls / 3 - 2 && share <= calls / 3 + 2,
                 qPrintable(QStringLiteral("%1: %2 calls").arg(a).arg(share)));
    }
}

void TstKamailio::failover_data()
{
    QTest::addColumn<bool>("silent");
    QTest::addRow("a board that answers 503") << false;
    QTest::addRow("a board that does not answer") << true;
}

// One board of three refuses with 503 (no port free, or finishing) or does not answer at all:
// the calls sent to it go on to the next board, and none fails. Probing is off here, so
// only the calls find the faulty board.
void TstKamailio::failover()
{
    QFETCH(bool, silent);
    Kamailio k(config("dispatcher.cfg"));
    SilentBoard quiet;
    Sipp unavailable(k.dir());
    if (!silent)
        QVERIFY(unavailable.startAnswering(scenario("unavailable.xml")));
    const QString faulty = silent ? quiet.address() : unavailable.address();
    Sipp second(k.dir()), third(k.dir());
    QVERIFY(second.startAnswering(boardScenario(k.dir(), 200)));
    QVERIFY(third.startAnswering(boardScenario(k.dir(), 200)));
    QVERIFY2(k.start({boardList(k, {faulty, second.address(), third.address()}), QStringLiteral("PING_INTERVAL=0"),
                      QStringLiteral("FR_TIMER=1000")}),
             qPrintable(k.failure()));
    const int calls = 20;
    Sipp caller(k.dir());
    QVERIFY(call(caller, k, calls, 10));
    QCOMPARE(caller.wait(), 0);   // every call answered and ended
    const CallerLog log(caller.logLines());
    QCOMPARE(log.ended.size(), calls);
    QCOMPARE(log.answeredAt(second.address()) + log.answeredAt(third.address()), calls);
    // The faulty board was tried, and took none.
    if (silent)
        QVERIFY(!quiet.invites.isEmpty());
    else
        QVERIFY(!unavailable.logLines().filter(QStringLiteral("refused ")).isEmpty());
}

// When no board takes a call, the proxy itself answers 503 with a Retry-After: after a
// failover that found no further board, and for a call that finds every board out.
void TstKamailio::noBoardLeftAnswers503()
{
    Kamailio k(config("dispatcher.cfg"));
    Sipp unavailable(k.dir());
    QVERIFY(unavailable.startAnswering(scenario("unavailable.xml")));
    QVERIFY2(k.start({boardList(k, {unavailable.address()}), QStringLiteral("PING_INTERVAL=0"),
                      QStringLiteral("RETRY_AFTER=7")}),
             qPrintable(k.failure()));
    Sipp caller(k.dir());
    QVERIFY(caller.start(scenario("no-board.xml"),
                         {k.address(), QStringLiteral("-s"), QStringLiteral("servico"), QStringLiteral("-m"),
                          QStringLiteral("2"), QStringLiteral("-l"), QStringLiteral("1"), QStringLiteral("-timeout"),
                          QStringLiteral("10s"), QStringLiteral("-timeout_error")}));
    QCOMPARE(caller.wait(), 0);
    const QStringList refused = caller.logLines().filter(QStringLiteral("retry after 7"));
    QCOMPARE(refused.size(), 2);
    QCOMPARE(unavailable.logLines().filter(QStringLiteral("refused ")).size(), 1);   // the second found it out already
}

// A board that answers OPTIONS with 503 (full, or draining) is taken out of rotation and gets
// no calls; once it answers 200 it is back in and gets its share.
void TstKamailio::optionsTakeABoardOutAndBackIn()
{
    Kamailio k(config("dispatcher.cfg"));
    auto full = std::make_unique<Sipp>(k.dir());
    QVERIFY(full->startAnswering(boardScenario(k.dir(), 503)));
    const QString fullAddress = full->address();
    const quint16 fullPort = full->port();
    Sipp second(k.dir()), third(k.dir());
    QVERIFY(second.startAnswering(boardScenario(k.dir(), 200)));
    QVERIFY(third.startAnswering(boardScenario(k.dir(), 200)));
    QVERIFY2(
        k.start({boardList(k, {fullAddress, second.address(), third.address()}), QStringLiteral("PING_INTERVAL=1")}),
        qPrintable(k.failure()));
    const QString uri = QStringLiteral("sip:") + fullAddress;
    QTRY_VERIFY2_WITH_TIMEOUT(k.dispatcherStates().value(uri).startsWith(QLatin1Char('I')),
                              qPrintable(k.rpc({QStringLiteral("dispatcher.list")})), 15'000);
    QCOMPARE(k.dispatcherStates().value(QStringLiteral("sip:") + second.address()), QStringLiteral("AP"));
    {
        Sipp caller(k.dir());
        QVERIFY(call(caller, k, 12, 20));
        QCOMPARE(caller.wait(), 0);
        const CallerLog log(caller.logLines());
        QCOMPARE(log.answeredAt(fullAddress), 0);
        QCOMPARE(log.ended.size(), 12);
    }
    QVERIFY(full->logLines().isEmpty());   // not one INVITE reached it

    // The same board, now with room: OPTIONS answered 200.
    full->stop();
    full = std::make_unique<Sipp>(k.dir(), fullPort);
    QVERIFY(full->startAnswering(boardScenario(k.dir(), 200)));
    QTRY_COMPARE_WITH_TIMEOUT(k.dispatcherStates().value(uri), QStringLiteral("AP"), 15'000);
    Sipp caller(k.dir());
    QVERIFY(call(caller, k, 12, 20));
    QCOMPARE(caller.wait(), 0);
    const CallerLog log(caller.logLines());
    QVERIFY2(log.answeredAt(fullAddress) >= 2, qPrintable(QString::number(log.answeredAt(fullAddress))));
    QCOMPARE(log.ended.size(), 12);
}

void TstKamailio::boardRegistersAndIsCalled_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("registers");
    QTest::addRow("right password") << kPassword << false << true;
    QTest::addRow("wrong password") << QStringLiteral("errada") << false << false;
    QTest::addRow("right password, over TLS") << kPassword << true << true;
}

// The software board registers to the registrar with its password (from a file only its
// owner reads) and is called as sip:USER@registrar: the call rings, is answered and speaks;
// a wrong password leaves it unregistered, with the reason in its log; the password is in
// no file the board wrote; the finish un-registers it.
void TstKamailio::boardRegistersAndIsCalled()
{
    QFETCH(QString, password);
    QFETCH(bool, tls);
    QFETCH(bool, registers);
    Kamailio k(config("registrar.cfg"));
    const QString users = userTable(k);
    QVERIFY(!users.isEmpty());
    QStringList defines{users};
    QByteArray tlsSettings;
    if (tls) {
        QString skip;
        const QStringList listener = tlsListener(k, &skip);
        if (listener.isEmpty())
            QSKIP(qPrintable(skip));
        defines << listener;
        // The board checks the registrar's certificate, and shows the same one to Kamailio,
        // which calls it over TLS.
        tlsSettings = QStringLiteral("tls_ca=%1\ntls_certificate=%1\ntls_key=%2\n")
                          .arg(k.path(QStringLiteral("certificate.pem")), k.path(QStringLiteral("key.pem")))
                          .toUtf8();
    }
    QVERIFY2(k.start(defines), qPrintable(k.failure()));
    const QString registrar =
        tls ? QStringLiteral("sip:127.0.0.1:%1;transport=tls").arg(k.tlsPort()) : QStringLiteral("sip:") + k.address();

    QTemporaryDir secrets;
    const QString passwordFile = QDir(secrets.path()).filePath(QStringLiteral("senha"));
    {
        QFile f(passwordFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(password.toUtf8() + '\n');
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    SipBoard b(QStringLiteral("registrar=%1\nuser=%2\npassword_file=%3\nexpires=60\n")
                   .arg(registrar, kUser, passwordFile)
                   .toUtf8()
               + tlsSettings);
    QVERIFY(b.start());
    const QStringList lookup{QStringLiteral("ul.lookup"), QStringLiteral("location"), kUser};
    if (!registers) {
        QTRY_VERIFY_WITH_TIMEOUT(b.log().contains(QStringLiteral("usuário ou senha recusados")), 10'000);
        QVERIFY(!k.rpc(lookup).contains(QStringLiteral("Contact")));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(k.rpc(lookup).contains(QStringLiteral("sip:") + kUser + QLatin1Char('@')), 10'000);
        QVERIFY(k.rpc(lookup).contains(tls ? QStringLiteral("Socket: tls:") : QStringLiteral("Socket: udp:")));
        // A caller dials the user at the registrar; the registrar sends the call to the board.
        Sipp caller(k.dir());
        QVERIFY(call(caller, k, 1, 1, 4000, kUser));
        if (!QTest::qWaitFor([&] { return b.ringsOf(1) >= 1; }, 10'000)) {
            qWarning("%s", qPrintable(k.log()));
            QFAIL("the call did not ring the board");
        }
        QCOMPARE(b.board.AnswerCall(1, 0), 0);
        QCOMPARE(b.board.PlayCurrency(1, QStringLiteral("1,00"), QStringLiteral("#"), 0), 0);
        QTRY_VERIFY_WITH_TIMEOUT(b.reports(1).contains(PortReport::PlayFinished), 10'000);
        QCOMPARE(caller.wait(), 0);
        QTRY_VERIFY(b.reports(1).contains(PortReport::FarEndHungUp));
        QCOMPARE(CallerLog(caller.logLines()).ended.size(), 1);
        QVERIFY(b.log().contains(QStringLiteral("RTP enviados")));
    }
    // The finish lets the registration go.
    QCOMPARE(b.board.EndParlorKit(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!k.rpc(lookup).contains(QStringLiteral("Contact")), 10'000);
    // The password reached no file the board wrote: its log, its captures.
    QDirIterator files(b.dir.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY2(!f.readAll().contains(password.toUtf8()), qPrintable(f.fileName()));
    }
}

// Three softboard-serve processes behind the dispatcher, sipp placing calls at a steady rate
// for half a minute: one board killed (SIGKILL) mid-run loses only the calls it had answered
// (none that rang elsewhere, none refused while another board had room); one drained
// (SIGTERM) loses none, and ends by itself with status 0. It prints the figures. Each board
// is a host of its own (a network namespace) where root allows, else on loopback.
void TstKamailio::failoverOfRealBoards()
{
    const QString serve = program("softboard-serve");
    QVERIFY2(!serve.isEmpty(), "softboard-serve is not built");
    const BoardHosts hosts(3);
    if (!hosts.ready())
        qInfo("the boards share loopback: %s", qPrintable(hosts.why()));
    const QString host = hosts.ready() ? hosts.hostAddress() : kLoopback;
    Kamailio k(config("dispatcher.cfg"), host);
    struct Served {
        QTemporaryDir dir;
        QProcess process;
        QString address;   // ADDRESS:PORT, from its first line
    };
    std::vector<std::unique_ptr<Served>> boards;
    QStringList addresses;
    for (int i = 0; i < 3; ++i) {
        auto b = std::make_unique<Served>();
        QFile ini(b->dir.filePath(QStringLiteral("board.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        const int rtp = 40000 + i * 6000;
        ini.write(QStringLiteral("[board]\nports=32\n[lines]\nbackend=sip\n[audio]\ncapture_folder=capturas\n[log]"
                                 "\nfile=board.log\n"
                                 "[sip]\nlisten=%1:0\nallow=%2\nrtp_ports=%3-%4\nrtp_timeout=0\n")
                      .arg(hosts.ready() ? hosts.boardAddress(i) : kLoopback,
                           hosts.ready() ? hosts.network() : QStringLiteral("127.0.0.0/8"))
                      .arg(rtp)
                      .arg(rtp + 5999)
                      .toUtf8());
        ini.close();
        QVERIFY(QFile::link(QStringLiteral(FXO_STOCKSIGS), b->dir.filePath(QStringLiteral("StockSigs"))));
        // Its lines go to files, so that no pipe fills while the test waits.
        b->process.setStandardOutputFile(b->dir.filePath(QStringLiteral("serve.out")));
        b->process.setStandardErrorFile(b->dir.filePath(QStringLiteral("serve.err")));
        const QStringList args{QStringLiteral("--biblioteca"),    b->dir.path(),
                               QStringLiteral("--answer-after"),  QStringLiteral("1"),
                               QStringLiteral("--hangup-after"),  QStringLiteral("0"),
                               QStringLiteral("--drain-timeout"), QStringLiteral("20")};
        if (hosts.ready())
            hosts.start(b->process, i, serve, args);
        else
            b->process.start(serve, args);
        QVERIFY2(b->process.waitForStarted(), qPrintable(b->process.errorString()));
        // Its first line says where it listens.
        const auto firstLine = [&] {
            QFile out(b->dir.filePath(QStringLiteral("serve.out")));
            out.open(QIODevice::ReadOnly);
            const QByteArray text = out.readAll();
            return text.contains('\n') ? QString::fromUtf8(text.left(text.indexOf('\n'))) : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!firstLine().isEmpty(), 10'000);
        const QString first = firstLine();
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("([0-9.]+:[0-9]+)")).match(first);
        QVERIFY2(m.hasMatch(), qPrintable(first));
        b->address = m.captured(1);
        addresses << b->address;
        boards.push_back(std::move(b));
    }
    QVERIFY2(k.start({boardList(k, addresses), QStringLiteral("PING_INTERVAL=1"), QStringLiteral("FR_TIMER=1000"),
                      QStringLiteral("FR_INV_TIMER=5000")}),
             qPrintable(k.failure()));

    const int calls = 300;
    Sipp caller(k.dir());
    QVERIFY(call(caller, k, calls, 10, 2000));
    QElapsedTimer running;
    running.start();
    // Once 80 calls were answered (8 s in), the first board dies; once 180 were, the second
    // drains.
    const auto answered = [&] { return caller.logLines().filter(QStringLiteral("answered ")).size(); };
    QTRY_VERIFY_WITH_TIMEOUT(answered() >= 80, 30'000);
    const qint64 killedAt = running.elapsed();
    ::kill(pid_t(boards[0]->process.processId()), SIGKILL);
    // The kill on sipp's clock: the last call placed before it.
    qint64 killedTick = 0;
    for (qint64 placed : CallerLog(caller.logLines()).placedMs)
        killedTick = std::max(killedTick, placed);
    QTRY_VERIFY_WITH_TIMEOUT(answered() >= 180, 30'000);
    boards[1]->process.terminate();   // SIGTERM: drain
    QTRY_COMPARE_WITH_TIMEOUT(boards[1]->process.state(), QProcess::NotRunning, 30'000);
    QCOMPARE(boards[1]->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(boards[1]->process.exitCode(), 0);
    QVERIFY(caller.wait(60'000, true) >= 0);   // the calls on the killed board fail

    // Every call that failed had been answered on the board that was killed: none was
    // refused, none lost on a board alive, none on the one that drained.
    const CallerLog log(caller.logLines());
    int failed = 0;
    // What sipp and Kamailio said of a call (its Call-ID is NUMBER-PID@HOST).
    const auto why = [&](int n) {
        const QRegularExpression id(QStringLiteral("[' ]%1-[0-9]+@").arg(n));
        const QString errors = caller.errors();
        for (qsizetype at = errors.indexOf(id); at >= 0; at = errors.indexOf(id, at + 1))
            qWarning("%s", qPrintable(errors.mid(std::max<qsizetype>(0, at - 200), 1200)));
        for (const QString &line : k.log().split(QLatin1Char('\n')))
            if (line.contains(id))
                qWarning("%s", qPrintable(line));
    };
    for (int n = 1; n <= calls; ++n) {
        if (log.ended.contains(n))
            continue;
        ++failed;
        if (!log.answeredAt(n, addresses[0])) {
            why(n);
            QFAIL(qPrintable(log.boardOf.contains(n)
                                 ? QStringLiteral("call %1 failed, answered on %2, not on the board killed")
                                       .arg(n)
                                       .arg(log.boardOf.value(n))
                                 : QStringLiteral("call %1 failed, and was never answered").arg(n)));
        }
    }
    // The failover's delay: the calls placed after the kill that the dispatcher sent to the
    // dead board first waited for its timeout before another board answered.
    std::vector<qint64> setUps, afterKill;
    for (auto it = log.answeredMs.cbegin(); it != log.answeredMs.cend(); ++it) {
        const qint64 placed = log.placedMs.value(it.key(), -1);
        if (placed < 0)
            continue;
        setUps.push_back(it.value() - placed);
        if (placed > killedTick)
            afterKill.push_back(it.value() - placed);
    }
    std::sort(setUps.begin(), setUps.end());
    QVERIFY(!setUps.empty() && !afterKill.empty());
    qInfo("boards at %s", qPrintable(addresses.join(QStringLiteral(", "))));
    qInfo("%d of %d calls failed, each answered on the board killed %.1f s in; none with the board drained; "
          "answered by the killed board %d, the drained one %d, the third %d; set-up median %lld ms, "
          "longest of a call placed after the kill %lld ms (the failover)",
          failed, calls, double(killedAt) / 1000.0, log.answeredAt(addresses[0]), log.answeredAt(addresses[1]),
          log.answeredAt(addresses[2]), static_cast<long long>(setUps[setUps.size() / 2]),
          static_cast<long long>(*std::max_element(afterKill.begin(), afterKill.end())));
    for (auto &b : boards) {
        if (b->process.state() != QProcess::NotRunning) {
            b->process.terminate();
            b->process.waitForFinished(30'000);
        }
    }
}

FXO_TEST_GUILESS_MAIN(TstKamailio)
#include "tst_kamailio.moc"
