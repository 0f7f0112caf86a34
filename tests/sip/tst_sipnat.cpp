// A caller behind NAT, as hosts of their own: the caller in a network namespace with a
// private address, a router namespace that masquerades it (iptables MASQUERADE), and the
// board in this test's own namespace, which has no route to the private side. The caller's
// Contact names its private address; the board's BYE must reach it all the same, through the
// router, and the call end on both sides. The namespaces and links are made and removed by
// the test, as root; otherwise it exits 77 (ctest's skip) and says why.
#include "SipBoard.h"
#include "TestHome.h"

#include "PortReports.h"

#include <QElapsedTimer>

#include <unistd.h>

namespace {

QString g_ip, g_iptables;

bool run(const QString &program, const QStringList &args, QString *out = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok = p.waitForFinished(10'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (out)
        *out = QString::fromUtf8(p.readAll());
    return ok;
}
bool ip(const QStringList &args) { return run(g_ip, args); }

// The caller's namespace (private 10.253.N.0/24) and the router's, joined to this namespace
// on 10.252.N.0/24; N from the process id, so that runs side by side take their own.
struct Nat {
    QString tag = QStringLiteral("fxn%1").arg(getpid() % 100000);
    QString caller = tag + QLatin1Char('c'), router = tag + QLatin1Char('r'), link = tag + QLatin1Char('h');
    int n = 1 + getpid() % 250;
    QString priv(int host) const { return QStringLiteral("10.253.%1.%2").arg(n).arg(host); }
    QString pub(int host) const { return QStringLiteral("10.252.%1.%2").arg(n).arg(host); }

    bool make()
    {
        const auto in = [](const QString &ns, const QStringList &args) {
            return ip(QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, g_ip} + args);
        };
        return ip({QStringLiteral("netns"), QStringLiteral("add"), caller})
               && ip({QStringLiteral("netns"), QStringLiteral("add"), router})
               && ip({QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("c0"), QStringLiteral("netns"),
                      caller, QStringLiteral("type"), QStringLiteral("veth"), QStringLiteral("peer"),
                      QStringLiteral("name"), QStringLiteral("r0"), QStringLiteral("netns"), router})
               && ip({QStringLiteral("link"), QStringLiteral("add"), link, QStringLiteral("type"),
                      QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), QStringLiteral("r1"),
                      QStringLiteral("netns"), router})
               && in(caller, {QStringLiteral("addr"), QStringLiteral("add"), priv(2) + QStringLiteral("/24"),
                              QStringLiteral("dev"), QStringLiteral("c0")})
               && in(caller,
                     {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("c0"), QStringLiteral("up")})
               && in(caller,
                     {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")})
               && in(caller, {QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("default"),
                              QStringLiteral("via"), priv(1)})
               && in(router, {QStringLiteral("addr"), QStringLiteral("add"), priv(1) + QStringLiteral("/24"),
                              QStringLiteral("dev"), QStringLiteral("r0")})
               && in(router, {QStringLiteral("addr"), QStringLiteral("add"), pub(2) + QStringLiteral("/24"),
                              QStringLiteral("dev"), QStringLiteral("r1")})
               && in(router,
                     {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("r0"), QStringLiteral("up")})
               && in(router,
                     {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("r1"), QStringLiteral("up")})
               && ip({QStringLiteral("addr"), QStringLiteral("add"), pub(1) + QStringLiteral("/24"),
                      QStringLiteral("dev"), link})
               && ip({QStringLiteral("link"), QStringLiteral("set"), link, QStringLiteral("up")})
               && run(g_ip, {QStringLiteral("netns"), QStringLiteral("exec"), router, QStringLiteral("sysctl"),
                             QStringLiteral("-qw"), QStringLiteral("net.ipv4.ip_forward=1")})
               && run(g_ip,
                      {QStringLiteral("netns"), QStringLiteral("exec"), router, g_iptables, QStringLiteral("-t"),
                       QStringLiteral("nat"), QStringLiteral("-A"), QStringLiteral("POSTROUTING"), QStringLiteral("-o"),
                       QStringLiteral("r1"), QStringLiteral("-j"), QStringLiteral("MASQUERADE")});
    }
    void remove()
    {
        // The links go with their namespaces, and the one here with its peer.
        ip({QStringLiteral("netns"), QStringLiteral("delete"), caller});
        ip({QStringLiteral("netns"), QStringLiteral("delete"), router});
        ip({QStringLiteral("link"), QStringLiteral("delete"), link});
    }
    ~Nat() { remove(); }
};

} // namespace

class TstSipNat : public QObject
{
    Q_OBJECT
    Nat m_nat;

private slots:
    void initTestCase();
    void theBoardHangsUpACallerBehindNat();
};

void TstSipNat::initTestCase()
{
    m_nat.remove();   // what a killed run of the same process id left
    QVERIFY2(m_nat.make(), "the namespaces could not be made");
}

void TstSipNat::theBoardHangsUpACallerBehindNat()
{
    SipBoard b(
        QStringLiteral("listen=%1:0\nallow=%2/32\nrtp_latching=true\n").arg(m_nat.pub(1), m_nat.pub(2)).toUtf8());
    QVERIFY(b.start());
    QProcess caller;
    caller.setProcessChannelMode(QProcess::MergedChannels);
    caller.start(g_ip, {QStringLiteral("netns"), QStringLiteral("exec"), m_nat.caller, program("softboard-call"),
                        QStringLiteral("--to"), b.uri(1), QStringLiteral("--hangup-after"), QStringLiteral("30")});
    QVERIFY(caller.waitForStarted());
    const auto stop = qScopeGuard([&] {
        caller.kill();
        caller.waitForFinished(2000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 10'000);
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    // The caller reached the board from the router's address, its Contact its private one.
    QTRY_VERIFY(b.log().contains(
        QStringLiteral("não é de onde o INVITE veio: as requisições da chamada vão para %1:").arg(m_nat.pub(2))));
    QTest::qWait(1000);
    QElapsedTimer hungUp;
    hungUp.start();
    QCOMPARE(b.board.HangUp(1), 0);
    QVERIFY2(caller.waitForFinished(10'000), "the caller is still in the call");
    const QString said = QString::fromUtf8(caller.readAll());
    QVERIFY2(said.contains(QStringLiteral("desligada pela placa")), qPrintable(said));
    QVERIFY2(hungUp.elapsed() < 5000, qPrintable(QString::number(hungUp.elapsed())));
    qInfo("the board's BYE reached the caller behind NAT %lld ms after HangUp", qint64(hungUp.elapsed()));
    QVERIFY(!b.log().contains(QStringLiteral("ficou sem resposta")));
}

int main(int argc, char *argv[])
{
    const TestHome home(argv[0]);
    QCoreApplication app(argc, argv);
    g_ip = QStandardPaths::findExecutable(QStringLiteral("ip"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    g_iptables = QStandardPaths::findExecutable(QStringLiteral("iptables"),
                                                {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    QString why;
    if (geteuid() != 0)
        why = QStringLiteral("not root: network namespaces need it");
    else if (g_ip.isEmpty() || g_iptables.isEmpty())
        why = QStringLiteral("ip (iproute2) or iptables is not installed");
    else if (!ip({QStringLiteral("netns"), QStringLiteral("add"), QStringLiteral("fxnprobe%1").arg(getpid())}))
        why = QStringLiteral("network namespaces cannot be made here");
    else
        ip({QStringLiteral("netns"), QStringLiteral("delete"), QStringLiteral("fxnprobe%1").arg(getpid())});
    if (!why.isEmpty()) {
        std::fprintf(stderr, "tst_sipnat skipped: %s\n", qPrintable(why));
        return 77;
    }
    TstSipNat test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sipnat.moc"
