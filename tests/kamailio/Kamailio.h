#pragma once

// Kamailio and sipp as a test's own processes, on free ports of this machine: Kamailio runs
// the very files of deploy/kamailio/ in the foreground (kamailio -f CFG -DD -E), its
// addresses and ports given with -A, its runtime folder, pid file, control socket and log in
// a temporary folder of the test; it counts as started once it answers an OPTIONS, and is
// stopped by its PID.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <unistd.h>

namespace KamailioTest {

// The address the peers listen on unless a test gives another (one of this machine's own).
inline const QString kLoopback = QStringLiteral("127.0.0.1");

// A UDP (or TCP) port free on the address now, for a peer that binds the port it is told.
inline quint16 freeUdpPort(const QString &host = kLoopback)
{
    QUdpSocket probe;
    probe.bind(QHostAddress(host), 0);
    return probe.localPort();
}
inline quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A program on PATH, or in the sbin folders a normal user's PATH lacks (Debian installs
// kamailio and kamcmd in /usr/sbin).
inline QString findProgram(const QString &name)
{
    const QString onPath = QStandardPaths::findExecutable(name);
    if (!onPath.isEmpty())
        return onPath;
    return QStandardPaths::findExecutable(
        name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")});
}

inline QByteArray randomToken()
{
    return QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

// Copies a folder's files (not its subfolders) into another, made if needed.
inline bool copyFiles(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    const QDir source(from);
    const QStringList files = source.entryList(QDir::Files);
    for (const QString &f : files) {
        QFile::remove(QDir(to).filePath(f));
        if (!QFile::copy(source.filePath(f), QDir(to).filePath(f)))
            return false;
    }
    return !files.isEmpty();
}

// A self-signed certificate for 127.0.0.1 (its subjectAltName) made with openssl, and its
// key: certificate.pem and key.pem in the folder. The reason when it cannot be made.
inline QString makeCertificate(const QString &folder)
{
    const QString openssl = findProgram(QStringLiteral("openssl"));
    if (openssl.isEmpty())
        return QStringLiteral("openssl is not installed");
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(openssl,
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
             QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
             QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
             QDir(folder).filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
             QDir(folder).filePath(QStringLiteral("certificate.pem"))});
    if (!p.waitForFinished(30'000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("openssl could not make a certificate: ") + QString::fromLocal8Bit(p.readAll());
    return {};
}

// The local UDP and TCP ports a process has bound, from /proc: the ports of the sockets in
// /proc/net/{udp,tcp}{,6} whose inodes are among its open files ("socket:[INODE]").
inline QSet<quint16> portsOf(qint64 pid)
{
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target - 1);
        const QByteArray text(target, n > 0 ? qsizetype(n) : 0);
        if (text.startsWith("socket:[") && text.endsWith(']'))
            inodes.insert(text.mid(8, text.size() - 9));
    }
    QSet<quint16> ports;
    for (const char *table : {"/proc/net/udp", "/proc/net/tcp", "/proc/net/udp6", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 9 && inodes.contains(fields[9])) {
                const QByteArray local = fields[1];
                ports.insert(quint16(local.mid(local.lastIndexOf(':') + 1).toUShort(nullptr, 16)));
            }
        }
    }
    return ports;
}

// An OPTIONS from host:from to host:to, with no user: "are you there?".
inline QByteArray optionsRequest(const QString &host, quint16 from, quint16 to)
{
    const QByteArray me = host.toLatin1() + ':' + QByteArray::number(from);
    const QByteArray it = host.toLatin1() + ':' + QByteArray::number(to);
    return "OPTIONS sip:" + it + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=z9hG4bK" + randomToken()
           + "\r\nFrom: <sip:probe@" + me + ">;tag=" + randomToken() + "\r\nTo: <sip:" + it + ">\r\nCall-ID: "
           + randomToken() + "@probe\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// Sends OPTIONS to host:port every 200 ms until an answer whose status line starts with the
// text ("SIP/2.0 " for any) comes, or the deadline passes, or gone() says the peer ended.
// Whether it came.
template <typename Gone>
bool waitForAnswer(const QString &host, quint16 port, const QByteArray &status, int deadlineMs, Gone gone)
{
    QUdpSocket probe;
    probe.bind(QHostAddress(host), 0);
    const QDeadlineTimer deadline(deadlineMs);
    while (!deadline.hasExpired() && !gone()) {
        probe.writeDatagram(optionsRequest(host, probe.localPort(), port), QHostAddress(host), port);
        if (probe.waitForReadyRead(200)) {
            while (probe.hasPendingDatagrams()) {
                if (probe.receiveDatagram().data().startsWith(status))
                    return true;
            }
        }
    }
    return false;
}

// Kamailio on a free UDP port of an address of this machine, 127.0.0.1 unless given (SIP_IP
// and SIP_PORT of the file), two processes per socket, 32 MB of shared memory, everything it
// writes in a temporary folder.
class Kamailio
{
public:
    explicit Kamailio(const QString &cfg, const QString &host = kLoopback)
        : m_cfg(cfg), m_host(host), m_port(freeUdpPort(host))
    {
        QDir(m_dir.path()).mkpath(QStringLiteral("run"));
    }
    ~Kamailio() { stop(); }
    Kamailio(const Kamailio &) = delete;
    Kamailio &operator=(const Kamailio &) = delete;

    static QString program() { return findProgram(QStringLiteral("kamailio")); }
    // Where it loads modules from (its -L default, which its help names).
    static QString modulePath()
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program(), {QStringLiteral("-h")});
        p.waitForFinished(10'000);
        static const QRegularExpression path(QStringLiteral("Modules search path \\(default: ([^)]+)\\)"));
        return path.match(QString::fromLocal8Bit(p.readAll())).captured(1);
    }

    QString dir() const { return m_dir.path(); }
    QString path(const QString &name) const { return QDir(m_dir.path()).filePath(name); }
    quint16 port() const { return m_port; }
    QString address() const { return QStringLiteral("%1:%2").arg(m_host).arg(m_port); }
    // The TLS port (TLS_PORT), once useTlsPort() asked for one.
    quint16 tlsPort() const { return m_tlsPort; }
    void useTlsPort() { m_tlsPort = freeTcpPort(); }
    qint64 pid() const { return m_process.processId(); }
    // Shared memory for a start to come (32 MB unless set): a benchmark's load needs more.
    void setSharedMemoryMb(int mb) { m_sharedMb = mb; }
    // Why start() failed.
    QString failure() const { return m_failure; }

    // Starts it with further -A defines ("NAME=value", a text in double quotes) and waits,
    // up to the deadline, until it answers an OPTIONS with 200. A port that was taken
    // between its choice and Kamailio's bind is chosen again. False, with the reason in
    // failure() and its log, when it ended or did not answer in time.
    bool start(const QStringList &defines = {}, int deadlineMs = 20'000)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) {
                m_port = freeUdpPort(m_host);
                if (m_tlsPort)
                    m_tlsPort = freeTcpPort();
            }
            if (!run(defines))
                return false;
            const auto portTaken = [this] {
                return log().contains(QRegularExpression(QStringLiteral("ERROR: .*bind\\(.*")));
            };
            const auto gone = [&] { return m_process.state() == QProcess::NotRunning || portTaken(); };
            if (waitForAnswer(m_host, m_port, "SIP/2.0 200 ", deadlineMs, gone))
                return true;
            const bool again = portTaken();
            stop();
            if (!again)
                break;
        }
        m_failure = m_process.exitStatus() == QProcess::NormalExit && m_process.state() == QProcess::NotRunning
                        ? QStringLiteral("kamailio ended (status %1) or did not answer an OPTIONS in time: %2")
                              .arg(m_process.exitCode())
                              .arg(log().right(3000))
                        : QStringLiteral("kamailio did not answer an OPTIONS in time: ") + log().right(3000);
        return false;
    }

    // Ends it by its PID: SIGTERM, then SIGKILL when it does not end in time.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10'000)) {
            m_process.kill();
            m_process.waitForFinished(5'000);
        }
    }

    QString log() const
    {
        QFile f(path(QStringLiteral("kamailio.log")));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    // A command of Kamailio's control interface (kamcmd, through the ctl module's socket in
    // the runtime folder): its output, or the reason it could not be run.
    QString rpc(const QStringList &command) const
    {
        const QString kamcmd = findProgram(QStringLiteral("kamcmd"));
        if (kamcmd.isEmpty())
            return QStringLiteral("kamcmd is not installed");
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(kamcmd,
                QStringList{QStringLiteral("-s"), QStringLiteral("unix:") + path(QStringLiteral("run/kamailio_ctl"))}
                    + command);
        if (!p.waitForFinished(10'000))
            return QStringLiteral("kamcmd did not answer");
        return QString::fromUtf8(p.readAll());
    }

    // The state flags of each destination of the dispatcher ("AP": active and probed; "IP":
    // inactive, probed until it answers), by its URI.
    QMap<QString, QString> dispatcherStates() const
    {
        QMap<QString, QString> states;
        QString uri;
        for (const QString &raw : rpc({QStringLiteral("dispatcher.list")}).split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            if (line.startsWith(QLatin1String("URI: ")))
                uri = line.mid(5);
            else if (line.startsWith(QLatin1String("FLAGS: ")) && !uri.isEmpty())
                states.insert(uri, line.mid(7));
        }
        return states;
    }

private:
    bool run(const QStringList &defines)
    {
        QStringList args{QStringLiteral("-f"), m_cfg, QStringLiteral("-DD"), QStringLiteral("-E"),
                         QStringLiteral("-Y"), path(QStringLiteral("run")),
                         QStringLiteral("-P"), path(QStringLiteral("run/kamailio.pid")),
                         QStringLiteral("-w"), m_dir.path(), QStringLiteral("-m"), QString::number(m_sharedMb),
                         QStringLiteral("-M"), QStringLiteral("8"),
                         QStringLiteral("-A"), QStringLiteral("SIP_IP=") + m_host,
                         QStringLiteral("-A"), QStringLiteral("SIP_PORT=%1").arg(m_port)};
        if (!defines.filter(QRegularExpression(QStringLiteral("^CHILDREN="))).size())
            args << QStringLiteral("-A") << QStringLiteral("CHILDREN=2");
        if (m_tlsPort)
            args << QStringLiteral("-A") << QStringLiteral("TLS_PORT=%1").arg(m_tlsPort);
        for (const QString &d : defines)
            args << QStringLiteral("-A") << d;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(path(QStringLiteral("kamailio.log")));   // anew at each start
        m_process.setWorkingDirectory(m_dir.path());
        m_process.start(program(), args);
        if (!m_process.waitForStarted()) {
            m_failure = QStringLiteral("kamailio did not start: ") + m_process.errorString();
            return false;
        }
        return true;
    }

    QTemporaryDir m_dir;
    QString m_cfg;
    QString m_host;
    quint16 m_port;
    quint16 m_tlsPort = 0;
    int m_sharedMb = 32;
    QProcess m_process;
    QString m_failure;
};

// sipp, on free ports of an address of this machine, 127.0.0.1 unless given (SIP, media and
// control), in a folder of the test, logging its scenario's <log> actions to a file of its
// own. Ended by its PID.
class Sipp
{
public:
    // On the port given, or on a free one.
    explicit Sipp(const QString &folder, quint16 port = 0, const QString &host = kLoopback)
        : m_folder(folder), m_host(host), m_port(port ? port : freeUdpPort(host)), m_fixedPort(port != 0)
    {
    }
    ~Sipp() { stop(); }
    Sipp(const Sipp &) = delete;
    Sipp &operator=(const Sipp &) = delete;

    static QString program() { return findProgram(QStringLiteral("sipp")); }

    quint16 port() const { return m_port; }
    QString address() const { return QStringLiteral("%1:%2").arg(m_host).arg(m_port); }
    QString logFile() const { return QDir(m_folder).filePath(QStringLiteral("sipp-%1.log").arg(m_port)); }
    // The messages it did not expect, and why it gave up on a call.
    QString errorFile() const { return QDir(m_folder).filePath(QStringLiteral("sipp-%1-errors.log").arg(m_port)); }
    QString errors() const
    {
        QFile f(errorFile());
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    // Runs a scenario file with further arguments (the remote address, -s, -m, -key ...),
    // and waits until it holds its ports: SIP, media (and media + 2, for video) and control.
    // Ports taken between their choice and sipp's bind are chosen again.
    bool start(const QString &scenario, const QStringList &args)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0 && !m_fixedPort)
                m_port = freeUdpPort(m_host);
            const quint16 media = freeUdpPort(m_host), control = freeUdpPort(m_host);
            m_process.setProcessChannelMode(QProcess::MergedChannels);
            m_process.setWorkingDirectory(m_folder);
            m_process.start(program(), QStringList{QStringLiteral("-sf"), scenario, QStringLiteral("-i"), m_host,
                                                   QStringLiteral("-p"), QString::number(m_port),
                                                   QStringLiteral("-mp"), QString::number(media),
                                                   QStringLiteral("-cp"), QString::number(control),
                                                   QStringLiteral("-nostdin"), QStringLiteral("-trace_logs"),
                                                   QStringLiteral("-log_file"), logFile(), QStringLiteral("-trace_err"),
                                                   QStringLiteral("-error_file"), errorFile()}
                                           + args);
            if (!m_process.waitForStarted())
                return false;
            const QSet<quint16> wanted{m_port, media, control};
            const QDeadlineTimer deadline(10'000);
            while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired()
                   && !portsOf(m_process.processId()).contains(wanted))
                QTest::qWait(10);
            if (m_process.state() != QProcess::NotRunning)
                return true;
            m_early = m_process.readAll();
            if (!m_early.contains("Unable to bind"))
                return true;   // it ended for a reason of its own, which wait() tells
        }
        return false;
    }

    // Runs a scenario that answers OPTIONS (a board's), and waits until it answers one.
    bool startAnswering(const QString &scenario, const QStringList &args = {})
    {
        return start(scenario, args) && waitForAnswer(m_host, m_port, "SIP/2.0 ", 10'000, [this] {
                   return m_process.state() == QProcess::NotRunning;
               });
    }

    // Waits for it to end, keeping the event loop turning: its exit status (0: every call
    // ran the scenario whole), or -1 when it did not end in time (then it is ended). What it
    // printed is shown when a call failed, unless failed calls are expected.
    int wait(int deadlineMs = 60'000, bool failuresExpected = false)
    {
        const QDeadlineTimer deadline(deadlineMs);
        while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        if (m_process.state() != QProcess::NotRunning) {
            stop();
            qWarning("sipp did not end in time: %s", qPrintable(output()));
            return -1;
        }
        const int status = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        if (status != 0 && !failuresExpected)
            qWarning("sipp ended with status %d: %s", status, qPrintable(output().right(3000)));
        return status;
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5'000)) {
            m_process.kill();
            m_process.waitForFinished(5'000);
        }
    }

    // What it printed (its final screen, its errors).
    QString output() { return QString::fromLocal8Bit(m_early + m_process.readAll()); }

    // The lines its <log> actions wrote so far.
    QStringList logLines() const
    {
        QFile f(logFile());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString m_folder;
    QString m_host;
    quint16 m_port;
    bool m_fixedPort;
    QProcess m_process;
    QByteArray m_early;   // what it printed before it ended at its start
};

// A copy of a scenario file in the folder with each placeholder replaced.
inline QString scenarioCopy(const QString &from, const QString &folder, const QString &name,
                            const QList<QPair<QByteArray, QByteArray>> &replace)
{
    QFile in(from);
    in.open(QIODevice::ReadOnly);
    QByteArray text = in.readAll();
    for (const auto &[placeholder, value] : replace)
        text.replace(placeholder, value);
    const QString path = QDir(folder).filePath(name);
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    out.write(text);
    return path;
}

} // namespace KamailioTest
