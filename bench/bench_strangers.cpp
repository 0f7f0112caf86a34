// The board against a stranger, as its own process (softboard-serve, this build's or another
// given): what 10,000 connections from outside [sip] allow cost it, and whether calls are
// still answered meanwhile; and how fast a caller may guess its callers' password.
//   bench_strangers connections [--serve PATH] [--count N] [--fd-limit L] [--tls]
//   bench_strangers guesses [--serve PATH] [--seconds S]
#include "ProcessFigures.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace {

quint16 freePort(int type)
{
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

sockaddr_in at(const char *host, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

int descriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// softboard-serve on free ports of this machine, answering at the first ring.
struct Board {
    QTemporaryDir dir;
    QProcess process;
    quint16 udp = freePort(SOCK_DGRAM), tcp = freePort(SOCK_STREAM), tls = freePort(SOCK_STREAM);

    bool start(const QString &serve, const QByteArray &sip, rlim_t fdLimit)
    {
        QProcess::execute(
            QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
             QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
             QStringLiteral("-keyout"), dir.filePath(QStringLiteral("k.pem")), QStringLiteral("-out"),
             dir.filePath(QStringLiteral("c.pem"))});
        QFile ini(dir.filePath(QStringLiteral("board.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("[board]\nports=8\n[lines]\nbackend=sip\n[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n["
                  "sip]\nlisten=udp:127.0.0.1:"
                  + QByteArray::number(udp) + ", tcp:127.0.0.1:" + QByteArray::number(tcp)
                  + ", tls:127.0.0.1:" + QByteArray::number(tls)
                  + "\ntls_certificate=c.pem\ntls_key=k.pem\nallow=127.0.0.1/32\nrtp_ports=40000-40999\n" + sip);
        ini.close();
        QFile::link(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/fxo-console/board/StockSigs"),
                    dir.filePath(QStringLiteral("StockSigs")));
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setChildProcessModifier([fdLimit] {
            if (fdLimit) {
                const rlimit l{fdLimit, fdLimit};
                setrlimit(RLIMIT_NOFILE, &l);
            }
        });
        process.start(
            serve, {QStringLiteral("--biblioteca"), dir.path(), QStringLiteral("--hangup-after"), QStringLiteral("1")});
        return process.waitForStarted() && process.waitForReadyRead(10'000);
    }
    ~Board()
    {
        process.kill();
        process.waitForFinished();
    }
    // A call from an allowed address: whether it was answered.
    bool callAnswered() const
    {
        QProcess call;
        call.start(QCoreApplication::applicationDirPath() + QStringLiteral("/softboard-call"),
                   {QStringLiteral("--to"), QStringLiteral("sip:1@127.0.0.1:%1").arg(udp),
                    QStringLiteral("--rtp-ports"), QStringLiteral("41000-41999")});
        return call.waitForFinished(20'000) && call.exitCode() == 0;
    }
};

int connections(const QString &serve, int count, rlim_t fdLimit, bool tls)
{
    rlimit mine{};
    getrlimit(RLIMIT_NOFILE, &mine);
    mine.rlim_cur = mine.rlim_max;
    setrlimit(RLIMIT_NOFILE, &mine);
    Board b;
    if (!b.start(serve, {}, fdLimit))
        return 1;
    QThread::msleep(500);
    const qint64 pid = b.process.processId();
    const int fdsBefore = descriptors(pid);
    const long rssBefore = residentKb(QString::number(pid));
    // The stranger opens them all as fast as it can, sends each one CRLF, and holds them.
    std::vector<int> socks;
    const sockaddr_in stranger = at("127.0.0.2", 0), board = at("127.0.0.1", tls ? b.tls : b.tcp);
    QElapsedTimer t;
    t.start();
    int fdsPeak = fdsBefore, opened = 0, closedByBoard = 0;
    long rssPeak = rssBefore;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            break;
        ::bind(fd, reinterpret_cast<const sockaddr *>(&stranger), sizeof stranger);
        // A full listen queue drops the SYN: given up after 5 ms rather than retried.
        bool connected = ::connect(fd, reinterpret_cast<const sockaddr *>(&board), sizeof board) == 0;
        if (!connected && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int soError = 0;
            socklen_t soLen = sizeof soError;
            connected =
                ::poll(&p, 1, 5) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) == 0 && soError == 0;
        }
        if (connected) {
            ++opened;
            ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
            socks.push_back(fd);
        } else {
            ::close(fd);
        }
        if (i % 1000 == 999) {
            fdsPeak = std::max(fdsPeak, descriptors(pid));
            rssPeak = std::max(rssPeak, residentKb(QString::number(pid)));
        }
    }
    QThread::msleep(1000);
    fdsPeak = std::max(fdsPeak, descriptors(pid));
    rssPeak = std::max(rssPeak, residentKb(QString::number(pid)));
    for (int fd : socks) {
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0)
            ++closedByBoard;   // its end, or a reset for the CRLF it never read
    }
    const bool answered = b.callAnswered();
    std::printf("%s: %d connections from 127.0.0.2 (outside allow) over %s in %.1f s, %d made, %d closed by the board "
                "at once;\n"
                "  the board's descriptors %d before, %d at most; resident %ld kB before, %ld kB at most; a call from "
                "127.0.0.1 %s\n",
                qPrintable(serve), count, tls ? "TLS" : "TCP", double(t.elapsed()) / 1000.0, opened, closedByBoard,
                fdsBefore, fdsPeak, rssBefore, rssPeak, answered ? "answered" : "NOT answered");
    for (int fd : socks)
        ::close(fd);
    return answered ? 0 : 1;
}

QByteArray md5(const QByteArray &t)
{
    return QCryptographicHash::hash(t, QCryptographicHash::Md5).toHex();
}

int guesses(const QString &serve, double seconds)
{
    Board b;
    if (!b.start(serve, "caller_password=segredo-certo\n", 0))
        return 1;
    QThread::msleep(500);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in self = at("127.0.0.1", 0);
    ::bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self);
    socklen_t len = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len);
    const int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const sockaddr_in board = at("127.0.0.1", b.udp);
    const QByteArray me = "127.0.0.1:" + QByteArray::number(ntohs(self.sin_port));
    const QByteArray uri = "sip:1@127.0.0.1:" + QByteArray::number(b.udp);
    const auto invite = [&](int cseq, const QByteArray &authorization) {
        const QByteArray m = "INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";rport;branch=z9hG4bKg"
                             + QByteArray::number(cseq) + "\r\nFrom: <sip:ana@" + me + ">;tag=g\r\nTo: <" + uri
                             + ">\r\nCall-ID: guess@bench\r\nCSeq: " + QByteArray::number(cseq)
                             + " INVITE\r\nContact: <sip:ana@" + me + ">\r\nMax-Forwards: 70\r\n" + authorization
                             + "Content-Length: 0\r\n\r\n";
        ::sendto(fd, m.constData(), std::size_t(m.size()), 0, reinterpret_cast<const sockaddr *>(&board), sizeof board);
    };
    const auto read = [&](int waitMs) -> QByteArray {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return {};
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? QByteArray(buf, n) : QByteArray();
    };
    invite(1, {});
    QByteArray challenge;
    while ((challenge = read(2000)).size() && !challenge.startsWith("SIP/2.0 401")) {
    }
    const QByteArray nonce = QRegularExpression(QStringLiteral("nonce=\"([^\"]*)\""))
                                 .match(QString::fromLatin1(challenge))
                                 .captured(1)
                                 .toLatin1();
    const auto authorization = [&](const QByteArray &password, int nc) {
        const QByteArray ncText = QByteArray::number(nc, 16).rightJustified(8, '0');
        const QByteArray response = md5(md5("ana:fxo-console:" + password) + ':' + nonce + ':' + ncText
                                        + ":c0ffee:auth:" + md5("INVITE:" + uri));
        return "Authorization: Digest username=\"ana\", realm=\"fxo-console\", nonce=\"" + nonce + "\", uri=\"" + uri
               + "\", response=\"" + response + "\", algorithm=MD5, qop=auth, nc=" + ncText + ", cnonce=\"c0ffee\"\r\n";
    };
    // Wrong guesses on the one nonce as fast as they go, answers read as they come, then the
    // right password.
    int sent = 0, challenged = 0, forbidden = 0, other = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < qint64(seconds * 1000)) {
        invite(2 + sent, authorization("tentativa" + QByteArray::number(sent), 1 + sent));
        ++sent;
        for (QByteArray r; (r = read(0)).size();)
            (r.startsWith("SIP/2.0 401") ? challenged : r.startsWith("SIP/2.0 403") ? forbidden : other)++;
    }
    const double took = double(t.elapsed()) / 1000.0;
    for (QByteArray r; (r = read(200)).size();)
        (r.startsWith("SIP/2.0 401") ? challenged : r.startsWith("SIP/2.0 403") ? forbidden : other)++;
    invite(2 + sent, authorization("segredo-certo", 2 + sent));
    bool found = false;
    for (QByteArray r; (r = read(1000)).size();)
        found = found || r.startsWith("SIP/2.0 180") || r.startsWith("SIP/2.0 100");
    std::printf("%s: %d wrong guesses in %.1f s from one address on one nonce: %d answered 401 (%.0f a second), "
                "%d answered 403, %d other; the right password after them %s\n",
                qPrintable(serve), sent, took, challenged, double(challenged) / took, forbidden, other,
                found ? "rang the port" : "was refused");
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const auto option = [&](const QString &name, const QString &fallback) {
        const qsizetype i = args.indexOf(name);
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
    };
    const QString serve =
        option(QStringLiteral("--serve"), app.applicationDirPath() + QStringLiteral("/softboard-serve"));
    if (args.value(0) == QLatin1String("connections"))
        return connections(serve, option(QStringLiteral("--count"), QStringLiteral("10000")).toInt(),
                           rlim_t(option(QStringLiteral("--fd-limit"), QStringLiteral("0")).toULongLong()),
                           args.contains(QStringLiteral("--tls")));
    if (args.value(0) == QLatin1String("guesses"))
        return guesses(serve, option(QStringLiteral("--seconds"), QStringLiteral("2.7")).toDouble());
    std::fprintf(stderr, "uso: bench_strangers connections|guesses [--serve PROGRAMA] [--count N] [--fd-limit L] "
                         "[--tls] [--seconds S]\n");
    return 2;
}
