// A flood of SIP requests at the board's lines, and what it costs the board: REGISTERs from an
// address allowed to call, and OPTIONS from one outside [sip] allow, each at a steady rate for
// a while. Prints the requests sent, the board's resident memory before, at its highest and
// after, and how many lines its log took.
//   bench_sipflood [SECONDS] [REGISTERS_PER_S] [OPTIONS_PER_S]
#include "BoardLog.h"
#include "LibreProcess.h"
#include "SipLines.h"
#include "SoftBoard.h"

#include "ProcessFigures.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// Sends method from `from` to the board at `rate` a second until stop; returns how many.
long flood(const char *from, quint16 boardPort, const char *method, int rate, const std::atomic<bool> &stop)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return -1;
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    sockaddr_in board{};
    board.sin_family = AF_INET;
    board.sin_port = htons(boardPort);
    inet_pton(AF_INET, "127.0.0.1", &board.sin_addr);
    long sent = 0;
    const auto start = std::chrono::steady_clock::now();
    while (!stop) {
        const auto due =
            long(double(rate) * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (; sent < due; ++sent) {
            char m[512];
            const int n =
                std::snprintf(m, sizeof m,
                              "%s sip:1@127.0.0.1:%u SIP/2.0\r\nVia: SIP/2.0/UDP %s:%u;rport;branch=z9hG4bK%ld\r\n"
                              "From: <sip:f@%s>;tag=%ld\r\nTo: <sip:1@127.0.0.1>\r\nCall-ID: %ld@flood\r\n"
                              "CSeq: 1 %s\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n",
                              method, boardPort, from, ntohs(local.sin_port), sent, from, sent, sent, method);
            ::sendto(fd, m, std::size_t(n), 0, reinterpret_cast<sockaddr *>(&board), sizeof board);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return sent;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    BoardLog::install();   // the lines the board's log took are counted in its file
    const LibreProcess libre;
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 60;
    const int registers = argc > 2 ? QByteArray(argv[2]).toInt() : 5000;
    const int options = argc > 3 ? QByteArray(argv[3]).toInt() : 20000;

    QTemporaryDir dir;
    QFile ini(dir.filePath(QStringLiteral("board.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[board]\nports=4\n[lines]\nbackend=sip\n[sip]\nlisten=127.0.0.1:0\nallow=127.0.0.1/32\n"
              "[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n");
    ini.close();
    SoftBoard board;
    board.addLineBackend(QStringLiteral("sip"), [] { return std::make_unique<SipLines>(); }, true);
    board.LibraryPath(dir.path());
    if (board.StartParlorKit() != 0) {
        std::fprintf(stderr, "the board did not start\n");
        return 1;
    }
    const quint16 port =
        quint16(static_cast<SipLines *>(board.lines().get())->localAddress().section(QLatin1Char(':'), -1).toInt());
    const long before = residentKb();
    std::printf("board at 127.0.0.1:%u, resident %ld kB; flood of %d s: REGISTER at %d/s from 127.0.0.1 (allowed), "
                "OPTIONS at %d/s from 127.0.0.2 (outside allow)\n",
                port, before, seconds, registers, options);
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    long sentRegisters = 0, sentOptions = 0;
    std::thread a([&] { sentRegisters = flood("127.0.0.1", port, "REGISTER", registers, stop); });
    std::thread b([&] { sentOptions = flood("127.0.0.2", port, "OPTIONS", options, stop); });
    long peak = before;
    for (int s = 0; s < seconds; ++s) {
        QThread::sleep(1);
        QCoreApplication::processEvents();
        peak = std::max(peak, residentKb());
        if ((s + 1) % 10 == 0) {
            std::printf("  %3d s: resident %ld kB\n", s + 1, residentKb());
            std::fflush(stdout);
        }
    }
    stop = true;
    a.join();
    b.join();
    QThread::sleep(1);
    const long after = residentKb();
    board.EndParlorKit();
    QFile log(dir.filePath(QStringLiteral("board.log")));
    log.open(QIODevice::ReadOnly);
    const auto lines = log.readAll().count('\n');
    std::printf("sent %ld REGISTER, %ld OPTIONS; resident before %ld kB, highest %ld kB (+%ld), after %ld kB; board "
                "log %lld lines\n",
                sentRegisters, sentOptions, before, peak, peak - before, after, static_cast<long long>(lines));
    return 0;
}
