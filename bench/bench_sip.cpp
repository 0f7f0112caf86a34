// The board's SIP lines under load, beside what the same work costs elsewhere in the same run.
//
//   bench_sip [CALLS] [SECONDS] [--rounds K]
//     CALLS calls at once from the call tool, each answered and spoken to for SECONDS; K
//     rounds, each followed by a round of bench_sip_floor (the kernel alone carrying the same
//     packets). Prints per round and as medians: calls set up and lost, set-up time, the RTP
//     interval at the callers (mean, standard deviation, p99 of the worst call), RFC 3550
//     jitter, the board's CPU beside the floor's, and its resident memory per call.
//
//   bench_sip --rate R --calls N [--pause MS] [--serve]
//     N short calls from sipp at R a second, each answered at its ring, spoken to, and hung up
//     by the caller after MS ms (default 500); then the same calls from sipp to sipp answering.
//     Prints the calls that failed and each answering side's CPU per call (and the board's by
//     thread). --serve: the board is a softboard-serve process rather than one in this program.
//
//   bench_sip --service [--rate R] [--calls N] [--pause MS] [--rounds K] [--held C]
//     The cost of softboard-serve's metrics page and call records: two softboard-serve
//     processes, one with [metrics] and [cdr] on (Prometheus scraping it every second) and one
//     with both off, take sipp's N short calls at R a second (default 1,000 a second for 512 ms
//     each: 512 calls in progress) in alternate rounds; prints each one's CPU per call and the
//     difference. Then C calls held at once (default 1,024) and the time of a scrape among them.
#include "BoardLog.h"
#include "LibreProcess.h"
#include "SipLines.h"
#include "SoftBoard.h"

#include "Audio.h"
#include "ResidentKb.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUdpSocket>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

double cpuSeconds(bool kernelOnly = false)
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double kernel = double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
    return kernelOnly ? kernel : kernel + double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
}

// A process's CPU seconds so far, from /proc.
double processCpu(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each of this process's threads, by name.
std::map<QString, double> threadCpu()
{
    std::map<QString, double> byName;
    for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        byName[QString::fromUtf8(comm.readAll().trimmed())] +=
            double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return byName;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double maximum(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
double mean(const std::vector<double> &v)
{
    double sum = 0;
    for (double x : v)
        sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

quint16 freePort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

// The settings of a board on SIP lines of the ports, listening on any port, in folder; extra
// sections after them.
bool writeSettings(const QTemporaryDir &folder, int ports, const QByteArray &extra = {})
{
    QFile ini(folder.filePath(QStringLiteral("board.ini")));
    return ini.open(QIODevice::WriteOnly)
        && ini.write(QStringLiteral("[board]\nports=%1\n[lines]\nbackend=sip\n[sip]\nlisten=127.0.0.1:0\nrtp_ports=20000-59999\n"
                                    "[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n")
                         .arg(ports)
                         .toUtf8()
                     + extra)
        > 0;
}

// A board on SIP lines in a folder of its own, that answers every call at its first ring and
// hangs up when the caller does.
struct Board {
    QTemporaryDir dir;
    SoftBoard board;
    QString address;
    QString sound;
    bool speakValue = false;   // speak a value; else play a tone longer than any call
    int answered = 0, hungUp = 0;
    std::function<void()> onAllAnswered;
    int expected = 0;

    bool start(int ports, int toneSeconds)
    {
        if (!writeSettings(dir, ports))
            return false;
        sound = dir.filePath(QStringLiteral("fala.wav"));
        Audio::Samples tone(std::size_t(Audio::Rate) * std::size_t(toneSeconds));
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = std::int16_t(4000 * std::sin(double(i) * 2 * M_PI * 440 / Audio::Rate));
        Audio::save(sound, tone, nullptr);
        board.addLineBackend(QStringLiteral("sip"), [] { return std::make_unique<SipLines>(); }, true);
        board.LibraryPath(dir.path());
        board.StockSigsPath(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/fxo-console/board/StockSigs")));
        if (board.StartParlorKit() != 0)
            return false;
        address = static_cast<SipLines *>(board.lines().get())->localAddress();
        QObject::connect(&board, &TelephonyControl::OnRing, &board, [this](qint16 port) {
            if (board.AnswerCall(port, 0) != 0)
                return;
            if (speakValue) {
                board.PlayCurrency(port, QStringLiteral("12,34"), QString(), 0);
            } else {
                board.PlayListClear(port);
                board.PlayListAdd(port, 0, sound, QString(), 0);
                board.PlayListPlay(port, QString());
            }
            if (++answered == expected && onAllAnswered)
                onAllAnswered();
        });
        QObject::connect(&board, &TelephonyControl::OnPortValue, &board, [this](qint16 port, qint16 value) {
            if (value == 100) {
                board.HangUp(port);
                ++hungUp;
            }
        });
        return true;
    }
};

struct MediaRound {
    int setUp = 0;
    long packets = 0, lost = 0;
    double setupMedian = 0, setupMax = 0, intervalMean = 0, deviationMean = 0, deviationMax = 0, p99Max = 0, jitterMax = 0;
    double cpu = 0, kernel = 0;   // percent of one core
    double kbPerCall = 0;
};

MediaRound mediaRound(Board &b, int calls, int seconds, long emptyKb)
{
    MediaRound r;
    b.answered = b.hungUp = 0;
    b.expected = calls;
    double cpu0 = 0, kernel0 = 0, cpu1 = 0, kernel1 = 0;
    QElapsedTimer wall;
    double wallSeconds = 0;
    long fullKb = 0;
    // The board's CPU is counted while every call is up: from a second after the last answer
    // to a second before the calls end.
    b.onAllAnswered = [&] {
        QTimer::singleShot(1000, [&] {
            cpu0 = cpuSeconds();
            kernel0 = cpuSeconds(true);
            wall.start();
            QTimer::singleShot(std::max(1, seconds - 3) * 1000, [&] {
                cpu1 = cpuSeconds();
                kernel1 = cpuSeconds(true);
                wallSeconds = double(wall.nsecsElapsed()) / 1e9;
                fullKb = residentKb();
            });
        });
    };
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    QEventLoop loop;
    QObject::connect(&tool, &QProcess::finished, &loop, &QEventLoop::quit);
    tool.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("softboard-call")),
               {QStringLiteral("--to"), QStringLiteral("sip:") + b.address, QStringLiteral("--calls"), QString::number(calls),
                QStringLiteral("--hangup-after"), QString::number(seconds)});
    QTimer::singleShot((seconds + 60) * 1000, &tool, &QProcess::kill);
    loop.exec();
    [[maybe_unused]] const bool allHungUp = QTest::qWaitFor([&] { return b.hungUp >= b.answered; }, 5000);
    const QString out = QString::fromUtf8(tool.readAll());
    static const QRegularExpression setupLine(QStringLiteral("atendida \\(200 [^,]*, ([0-9.]+) ms\\)"));
    static const QRegularExpression endLine(QStringLiteral(
        "recebidos: pacotes (\\d+), perdidos (\\d+), intervalo médio ([0-9.]+) ms, desvio ([0-9.]+) ms, p99 ([0-9.]+) ms, "
        "jitter ([0-9.]+) ms"));
    std::vector<double> setup, means, deviations, p99s, jitters;
    for (auto it = setupLine.globalMatch(out); it.hasNext();)
        setup.push_back(it.next().captured(1).toDouble());
    for (auto it = endLine.globalMatch(out); it.hasNext();) {
        const auto m = it.next();
        r.packets += m.captured(1).toLong();
        r.lost += m.captured(2).toLong();
        means.push_back(m.captured(3).toDouble());
        deviations.push_back(m.captured(4).toDouble());
        p99s.push_back(m.captured(5).toDouble());
        jitters.push_back(m.captured(6).toDouble());
    }
    if (tool.exitCode() != 0 || int(setup.size()) != calls)
        std::fprintf(stderr, "%s\n", qPrintable(out.right(2000)));
    r.setUp = int(setup.size());
    r.setupMedian = median(setup);
    r.setupMax = maximum(setup);
    r.intervalMean = mean(means);
    r.deviationMean = mean(deviations);
    r.deviationMax = maximum(deviations);
    r.p99Max = maximum(p99s);
    r.jitterMax = maximum(jitters);
    r.cpu = 100.0 * (cpu1 - cpu0) / std::max(wallSeconds, 1e-9);
    r.kernel = 100.0 * (kernel1 - kernel0) / std::max(wallSeconds, 1e-9);
    r.kbPerCall = calls ? double(fullKb - emptyKb) / calls : 0;
    return r;
}

// bench_sip_floor's CPU for the calls and seconds, percent of one core.
double floorRound(int calls, int seconds)
{
    QProcess floor;
    floor.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("bench_sip_floor")),
                {QString::number(calls), QString::number(seconds)});
    floor.waitForFinished((seconds + 30) * 1000);
    static const QRegularExpression cpu(QStringLiteral("CPU ([0-9.]+)%"));
    return cpu.match(QString::fromUtf8(floor.readAll())).captured(1).toDouble();
}

int mediaBench(int calls, int seconds, int rounds)
{
    Board b;
    if (!b.start(calls, seconds + 2)) {
        std::fprintf(stderr, "the board did not start\n");
        return 1;
    }
    QTest::qWait(500);
    const long emptyKb = residentKb();
    std::vector<MediaRound> boards;
    std::vector<double> floors, ratios;
    int status = 0;
    for (int i = 1; i <= rounds; ++i) {
        const MediaRound r = mediaRound(b, calls, seconds, emptyKb);
        const double f = floorRound(calls, std::max(1, seconds - 3));
        boards.push_back(r);
        floors.push_back(f);
        ratios.push_back(f > 0 ? r.cpu / f : 0);
        std::printf("round %d: %d of %d set up, %ld of %ld packets lost; set-up median %.1f ms, max %.1f ms; interval mean "
                    "%.2f ms, std dev mean %.2f / max %.2f ms, p99 of the worst call %.1f ms, jitter max %.2f ms; board CPU "
                    "%.1f%% (kernel %.1f%%), floor %.1f%%, ratio %.2f; %.1f kB resident per call\n",
                    i, r.setUp, calls, r.lost, r.packets, r.setupMedian, r.setupMax, r.intervalMean, r.deviationMean,
                    r.deviationMax, r.p99Max, r.jitterMax, r.cpu, r.kernel, f, ratios.back(), r.kbPerCall);
        std::fflush(stdout);
        if (r.setUp != calls || r.lost)
            status = 1;
    }
    const auto of = [&](auto field) {
        std::vector<double> v;
        for (const MediaRound &r : boards)
            v.push_back(field(r));
        return median(v);
    };
    std::printf("median of %d rounds, %d calls: board CPU %.1f%% of one core (kernel %.1f%%), floor %.1f%%, ratio %.2f (goal "
                "1.2); p99 of the worst call %.1f ms; lost %.0f packets; %.1f kB resident per call (goal 40)\n",
                rounds, calls, of([](const MediaRound &r) { return r.cpu; }), of([](const MediaRound &r) { return r.kernel; }),
                median(floors), median(ratios), of([](const MediaRound &r) { return r.p99Max; }),
                of([](const MediaRound &r) { return double(r.lost); }), of([](const MediaRound &r) { return r.kbPerCall; }));
    b.board.EndParlorKit();
    return status;
}

// Runs sipp as the caller, N calls at R a second to target; the calls that failed, or -1.
int sippCalls(const QString &sipp, const QString &target, int rate, int calls, int pauseMs, const QString &folder)
{
    QProcess caller;
    caller.setProcessChannelMode(QProcess::MergedChannels);
    caller.setWorkingDirectory(folder);
    caller.start(sipp, {target, QStringLiteral("-sn"), QStringLiteral("uac"), QStringLiteral("-s"), QStringLiteral("linha"),
                        QStringLiteral("-r"), QString::number(rate), QStringLiteral("-m"), QString::number(calls),
                        QStringLiteral("-d"), QString::number(pauseMs), QStringLiteral("-i"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("-p"), QString::number(freePort()), QStringLiteral("-mp"), QString::number(freePort()),
                        QStringLiteral("-nostdin"), QStringLiteral("-timeout"), QString::number(calls / rate + 60) + QStringLiteral("s"),
                        QStringLiteral("-trace_err")});
    QEventLoop loop;
    QObject::connect(&caller, &QProcess::finished, &loop, &QEventLoop::quit);
    loop.exec();
    static const QRegularExpression failed(QStringLiteral("Failed call\\s*\\|\\s*(\\d+)\\s*\\|\\s*(\\d+)"));
    QRegularExpressionMatch last;
    for (auto it = failed.globalMatch(QString::fromUtf8(caller.readAll())); it.hasNext();)
        last = it.next();
    return last.hasMatch() ? last.captured(2).toInt() : -1;
}

// A softboard-serve process as the answering board, on a board.ini of its own.
struct Served {
    QTemporaryDir dir;
    QProcess process;
    QString address;

    bool start(int ports, const QByteArray &extra = {})
    {
        if (!writeSettings(dir, ports, extra))
            return false;
        QFile::link(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/fxo-console/board/StockSigs")),
                    dir.filePath(QStringLiteral("StockSigs")));
        process.setStandardOutputFile(dir.filePath(QStringLiteral("serve.out")));
        process.setStandardErrorFile(dir.filePath(QStringLiteral("serve.err")));
        process.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("softboard-serve")),
                      {QStringLiteral("--biblioteca"), dir.path(), QStringLiteral("--say"), QStringLiteral("money:12,34")});
        if (!process.waitForStarted())
            return false;
        static const QRegularExpression where(QStringLiteral("^(127\\.0\\.0\\.1:[0-9]+)"));
        return QTest::qWaitFor([&] {
            QFile out(dir.filePath(QStringLiteral("serve.out")));
            out.open(QIODevice::ReadOnly);
            address = where.match(QString::fromUtf8(out.readLine())).captured(1);
            return !address.isEmpty();
        }, 10'000);
    }
    ~Served()
    {
        process.terminate();
        process.waitForFinished(30'000);
    }
};

int rateBench(int rate, int calls, int pauseMs, bool serve)
{
    const QString sipp = QStandardPaths::findExecutable(QStringLiteral("sipp"));
    if (sipp.isEmpty()) {
        std::fprintf(stderr, "sipp (Debian package sip-tester) is not installed\n");
        return 1;
    }
    Board b;
    Served served;
    b.speakValue = true;
    if (serve ? !served.start(1024) : !b.start(1024, 5)) {
        std::fprintf(stderr, "the board did not start\n");
        return 1;
    }
    QTest::qWait(500);
    const auto boardCpu = [&] { return serve ? processCpu(served.process.processId()) : cpuSeconds(); };
    const double cpu0 = boardCpu();
    const std::map<QString, double> threads0 = threadCpu();
    QElapsedTimer wall;
    wall.start();
    const int boardFailed = sippCalls(sipp, serve ? served.address : b.address, rate, calls, pauseMs,
                                      serve ? served.dir.path() : b.dir.path());
    const double spentCpu = boardCpu() - cpu0;
    QStringList byThread;
    for (const auto &[name, seconds] : threadCpu()) {
        const auto before = threads0.find(name);
        const double spent = seconds - (before == threads0.end() ? 0 : before->second);
        if (spent > 0 && !serve)
            byThread << QStringLiteral("%1 %2").arg(name).arg(1000.0 * spent / std::max(calls, 1), 0, 'f', 3);
    }
    const double boardWall = double(wall.nsecsElapsed()) / 1e9;
    const int answered = b.answered;
    if (!serve)
        b.board.EndParlorKit();

    // sipp answering the same calls, its CPU read from /proc while it runs.
    QTemporaryDir dir;
    const quint16 port = freePort();
    QProcess uas;
    uas.setWorkingDirectory(dir.path());
    uas.start(sipp, {QStringLiteral("-sn"), QStringLiteral("uas"), QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(port), QStringLiteral("-mp"), QString::number(freePort()), QStringLiteral("-nostdin")});
    uas.waitForStarted();
    QTest::qWait(500);
    const double uas0 = processCpu(uas.processId());
    const int sippFailed = sippCalls(sipp, QStringLiteral("127.0.0.1:%1").arg(port), rate, calls, pauseMs, dir.path());
    const double uasCpu = processCpu(uas.processId()) - uas0;
    uas.kill();
    uas.waitForFinished();
    std::printf("%d short calls at %d a second, %d ms each, to %s: failed %d%s; CPU %.2f s over %.1f s = %.3f ms a call\n", calls,
                rate, pauseMs, serve ? "softboard-serve" : "the board", boardFailed,
                serve ? "" : qPrintable(QStringLiteral(" (answered %1)").arg(answered)), spentCpu, boardWall,
                1000.0 * spentCpu / std::max(calls, 1));
    if (!byThread.isEmpty())
        std::printf("  ms a call by thread: %s\n", qPrintable(byThread.join(QStringLiteral(", "))));
    std::printf("the same calls to sipp answering: failed %d; CPU %.2f s = %.3f ms a call; the board %.1f times sipp (goal 3)\n",
                sippFailed, uasCpu, 1000.0 * uasCpu / std::max(calls, 1), uasCpu > 0 ? spentCpu / uasCpu : 0);
    return boardFailed == 0 ? 0 : 1;
}

// The port of the metrics page a softboard-serve process said it serves on; 0 before.
int metricsPort(const Served &served)
{
    QFile err(served.dir.filePath(QStringLiteral("serve.err")));
    err.open(QIODevice::ReadOnly);
    static const QRegularExpression said(QStringLiteral("métricas em http://127\\.0\\.0\\.1:(\\d+)/metrics"));
    return said.match(QString::fromUtf8(err.readAll())).captured(1).toInt();
}

// GET /metrics, waited for: its time in ms, and the page's size; -1 when it failed.
std::pair<double, qint64> scrape(QNetworkAccessManager &http, int port)
{
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(port))));
    const bool done = QTest::qWaitFor([&] { return reply->isFinished(); }, 5000);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    const qint64 size = reply->readAll().size();
    const bool ok = done && reply->error() == QNetworkReply::NoError;
    delete reply;
    return {ok ? ms : -1, size};
}

int serviceBench(int rate, int calls, int pauseMs, int rounds, int held)
{
    const QString sipp = QStandardPaths::findExecutable(QStringLiteral("sipp"));
    if (sipp.isEmpty()) {
        std::fprintf(stderr, "sipp (Debian package sip-tester) is not installed\n");
        return 1;
    }
    Served on, off;
    if (!on.start(1024, "[metrics]\nlisten=127.0.0.1:0\n[cdr]\nfile=cdr.json\n") || !off.start(1024)) {
        std::fprintf(stderr, "the boards did not start\n");
        return 1;
    }
    QTest::qWait(500);
    const int port = metricsPort(on);
    // Prometheus' pace: a scrape a second of the board with the page on.
    QNetworkAccessManager http;
    QTimer scraper;
    QObject::connect(&scraper, &QTimer::timeout, [&] { scrape(http, port); });
    scraper.start(1000);
    std::vector<double> costOn, costOff;
    int failed = 0;
    for (int i = 1; i <= rounds; ++i) {
        for (Served *board : {&on, &off}) {
            const double cpu0 = processCpu(board->process.processId());
            const int f = sippCalls(sipp, board->address, rate, calls, pauseMs, board->dir.path());
            const double ms = 1000.0 * (processCpu(board->process.processId()) - cpu0) / std::max(calls, 1);
            (board == &on ? costOn : costOff).push_back(ms);
            failed += f == 0 ? 0 : 1;
            std::printf("round %d, metrics and records %s: %d of %d failed, %.3f ms a call\n", i, board == &on ? "on " : "off", f,
                        calls, ms);
            std::fflush(stdout);
        }
    }
    scraper.stop();
    QFile cdr(on.dir.filePath(QStringLiteral("cdr.json")));
    cdr.open(QIODevice::ReadOnly);
    const qint64 records = cdr.readAll().count('\n');
    const double a = median(costOn), b = median(costOff);
    std::printf("median of %d rounds, %d calls at %d/s (%d in progress): %.3f ms a call with metrics and records, %.3f without: "
                "%+.1f%% (goal +3%%); %lld records written\n",
                rounds, calls, rate, rate * pauseMs / 1000, a, b, b > 0 ? 100.0 * (a - b) / b : 0.0, static_cast<long long>(records));

    // A scrape among held calls.
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("softboard-call")),
               {QStringLiteral("--to"), QStringLiteral("sip:") + on.address, QStringLiteral("--calls"), QString::number(held),
                QStringLiteral("--hangup-after"), QStringLiteral("30")});
    const bool up = QTest::qWaitFor([&] {
        QNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(port))));
        [[maybe_unused]] const bool done = QTest::qWaitFor([&] { return reply->isFinished(); }, 5000);
        static const QRegularExpression inProgress(QStringLiteral("\nsoftboard_calls_in_progress ([0-9]+)"));
        const int now = inProgress.match(QString::fromUtf8(reply->readAll())).captured(1).toInt();
        delete reply;
        return now >= held;
    }, 30'000);
    std::vector<double> times;
    qint64 size = 0;
    for (int i = 0; i < 50 && up; ++i) {
        const auto [ms, bytes] = scrape(http, port);
        if (ms >= 0)
            times.push_back(ms);
        size = bytes;
        QTest::qWait(20);
    }
    std::printf("%d calls in progress%s: a scrape of %lld bytes takes %.2f ms (median of %zu), %.2f ms at most\n", held,
                up ? "" : " (not all set up)", static_cast<long long>(size), median(times), times.size(), maximum(times));
    tool.kill();
    tool.waitForFinished();
    return failed == 0 && up ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // As the console does: the board's log in its file, and a descriptor for every call.
    BoardLog::install();
    SoftBoard::raiseDescriptorLimit();
    const LibreProcess libre;
    QCommandLineParser parser;
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("short calls a second"), QStringLiteral("R"));
    const QCommandLineOption calls(QStringLiteral("calls"), QStringLiteral("short calls in all"), QStringLiteral("N"),
                                   QStringLiteral("10000"));
    const QCommandLineOption pause(QStringLiteral("pause"), QStringLiteral("ms each short call lasts"), QStringLiteral("MS"),
                                   QStringLiteral("500"));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("rounds of the board and the floor"), QStringLiteral("K"),
                                    QStringLiteral("3"));
    const QCommandLineOption serve(QStringLiteral("serve"), QStringLiteral("short calls to a softboard-serve process"));
    const QCommandLineOption service(QStringLiteral("service"),
                                     QStringLiteral("softboard-serve with metrics and call records against without"));
    const QCommandLineOption held(QStringLiteral("held"), QStringLiteral("calls held while the page is scraped"), QStringLiteral("C"),
                                  QStringLiteral("1024"));
    parser.addOptions({rate, calls, pause, rounds, serve, service, held});
    parser.addPositionalArgument(QStringLiteral("CALLS"), QStringLiteral("calls at once"));
    parser.addPositionalArgument(QStringLiteral("SECONDS"), QStringLiteral("how long each lasts"));
    parser.process(app);
    if (parser.isSet(service))
        return serviceBench(parser.isSet(rate) ? parser.value(rate).toInt() : 1000, parser.value(calls).toInt(),
                            parser.isSet(pause) ? parser.value(pause).toInt() : 512, parser.value(rounds).toInt(),
                            parser.value(held).toInt());
    if (parser.isSet(rate))
        return rateBench(parser.value(rate).toInt(), parser.value(calls).toInt(), parser.value(pause).toInt(), parser.isSet(serve));
    const QStringList args = parser.positionalArguments();
    return mediaBench(args.value(0, QStringLiteral("128")).toInt(), args.value(1, QStringLiteral("10")).toInt(),
                      parser.value(rounds).toInt());
}
