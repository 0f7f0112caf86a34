// The board's SIP lines under load, beside what the same work costs elsewhere in the same run.
//
//   bench_sip [CALLS] [SECONDS] [--rounds K] [--serve [--against PROGRAM]]
//     CALLS calls at once from bench_sip_callers, a process of their own, each answered and
//     played a tone for the whole call, both captures written, G.711 20 ms both ways for
//     SECONDS; K rounds, each followed by a round of bench_sip_floor (the kernel alone carrying
//     the same packets, with as many threads as the board has media threads). Prints per round
//     and as medians: calls set up and lost, set-up time, the RTP interval at the callers (mean,
//     p99 of the worst call), the board's CPU beside the floor's, and its resident memory per
//     call. The board is one in this program; --serve: a softboard-serve process, every thread
//     of it counted from /proc; --against: another softboard-serve (an earlier build's) too,
//     in the same rounds.
//
//   bench_sip --rate R --calls N [--pause MS] [--serve [--against PROGRAM]]
//             [--kamailio BOARDS [--kamailio-uas] [--children N] [--board-ports P]]
//     N short calls from sipp at R a second, each answered at its ring, spoken to, and hung up
//     by the caller after MS ms (default 500); then the same calls from sipp to sipp answering.
//     Prints the calls that failed and each answering side's CPU per call (and the board's by
//     thread, and how soon its ports were free again after their caller's BYE, from its
//     metrics page or its counters). --serve: the board is a softboard-serve process rather than one in this program;
//     --against: another softboard-serve after it. --kamailio: the calls go to Kamailio's
//     dispatcher (deploy/kamailio/dispatcher.cfg, N processes per socket, 8 unless given) in
//     front of BOARDS softboard-serve of P ports (1,024 unless given), or with --kamailio-uas
//     BOARDS sipp -sn uas; prints
//     Kamailio's CPU and the calling sipp's beside the boards', and the caller's last screen.
//
//   bench_sip --service [--rate R] [--calls N] [--pause MS] [--rounds K] [--held C]
//     The cost of softboard-serve's metrics page and call records: two softboard-serve
//     processes, one with [metrics] and [cdr] on (Prometheus scraping it every second) and one
//     with both off, take sipp's N short calls at R a second (default 1,000 a second for 512 ms
//     each: 512 calls in progress) in alternate rounds; prints each one's CPU per call and the
//     difference. Then C calls held at once (default 1,024) and the time of a scrape among them.
#include "BoardLog.h"
#include "LineClock.h"
#include "LibreProcess.h"
#include "SipLines.h"
#include "SoftBoard.h"

#include "Audio.h"
#include "ProcessFigures.h"
#include "kamailio/Kamailio.h"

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

// User and kernel time of the whole process, all threads together, or the kernel part alone.
// Children such as sipp or the call tool are not in RUSAGE_SELF, so the callers' work does not
// count. Two seconds and 500,000 microseconds give 2.5.
double cpuSeconds(bool kernelOnly = false)
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double kernel = double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
    return kernelOnly ? kernel : kernel + double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
}

// CPU seconds of each thread of a process (this one when pid is 0), by name, digits left out
// ("softboard-clk3" counts as "softboard-clk").
std::map<QString, double> threadCpu(qint64 pid = 0)
{
    std::map<QString, double> byName;
    const QString tasks = pid ? QStringLiteral("/proc/%1/task").arg(pid) : QStringLiteral("/proc/self/task");
    static const QRegularExpression digits(QStringLiteral("[0-9]+$"));
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("%1/%2/comm").arg(tasks, tid));
        QFile stat(QStringLiteral("%1/%2/stat").arg(tasks, tid));
        if (!comm.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        byName[QString::fromUtf8(comm.readAll().trimmed()).remove(digits)] +=
            double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
    }
    return byName;
}

// What each thread spent between two readings, in percent of one core over seconds.
QString threadShares(const std::map<QString, double> &before, const std::map<QString, double> &after, double seconds)
{
    QStringList out;
    for (const auto &[name, cpu] : after) {
        const auto was = before.find(name);
        const double spent = cpu - (was == before.end() ? 0 : was->second);
        if (spent > 0)
            out << QStringLiteral("%1 %2%").arg(name).arg(100.0 * spent / std::max(seconds, 1e-9), 0, 'f', 1);
    }
    return out.join(QStringLiteral(", "));
}

double maximum(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Takes a copy because it sorts. An even count gives the upper of the two middle values, so 1, 2,
// 3, 4 gives 3; an empty list gives 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Binding to port 0 makes the kernel pick an unused port. The probe closes on return so that
// another program can bind the number, which is therefore only known to be free at that moment and
// should be used at once.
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
           && ini.write(QStringLiteral("[board]\nports=%1\n[lines]\nbackend=sip\n"
                                       "[sip]\nlisten=127.0.0.1:0\nrtp_ports=20000-59999\n"
                                       "[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n")
                            .arg(ports)
                            .toUtf8()
                        + extra)
                  > 0;
}

// A tone longer than any call, for the board to play the whole of it.
QString writeTone(const QTemporaryDir &dir, int seconds)
{
    const QString sound = dir.filePath(QStringLiteral("tom.wav"));
    Audio::Samples tone(std::size_t(Audio::Rate) * std::size_t(seconds));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = std::int16_t(4000 * std::sin(double(i) * 2 * M_PI * 440 / Audio::Rate));
    Audio::save(sound, tone, nullptr);
    return sound;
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

    bool start(int ports, int toneSeconds)
    {
        if (!writeSettings(dir, ports))
            return false;
        sound = writeTone(dir, toneSeconds);
        board.addLineBackend(QStringLiteral("sip"), [] { return std::make_unique<SipLines>(); }, true);
        board.LibraryPath(dir.path());
        board.StockSigsPath(QDir(QCoreApplication::applicationDirPath())
                                .filePath(QStringLiteral("../share/fxo-console/board/StockSigs")));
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
            ++answered;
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
    double setupMedian = 0, setupMax = 0, intervalMean = 0, p99Max = 0;
    double cpu = 0, kernel = 0;   // percent of one core
    double kbPerCall = 0;
    QString threads;              // percent of one core by thread
};

// The board's side of a media round: the answering board, whichever it is, and how to read
// its CPU (seconds, all of it and the kernel's) and its memory.
struct Answering {
    QString address;
    std::function<double(bool kernelOnly)> cpu;
    std::function<long()> residentKb;
    std::function<std::map<QString, double>()> threads;
};

// The callers' calls to the board, measured from a second after they are all up to a second
// before they end.
MediaRound mediaRound(const Answering &board, int calls, int seconds, long emptyKb)
{
    MediaRound r;
    QProcess callers;
    callers.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("bench_sip_callers")),
                  {board.address, QString::number(calls), QString::number(seconds),
                   QString::number(std::max(1, calls / 512)), QStringLiteral("1000")});
    if (!callers.waitForStarted()
        || !QTest::qWaitFor([&] { return callers.canReadLine() || callers.state() != QProcess::Running; }, 120'000)) {
        std::fprintf(stderr, "the callers did not start\n");
        return r;
    }
    callers.readLine();   // "up"
    QTest::qWait(1000);
    const double cpu0 = board.cpu(false), kernel0 = board.cpu(true);
    const std::map<QString, double> threads0 = board.threads();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(std::max(1, seconds - 2) * 1000);
    const double cpu1 = board.cpu(false), kernel1 = board.cpu(true);
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    r.threads = threadShares(threads0, board.threads(), wallSeconds);
    const long fullKb = board.residentKb();
    callers.waitForFinished(60'000 + calls * 10);
    const QString out = QString::fromUtf8(callers.readAll());
    static const QRegularExpression figures(
        QStringLiteral("set up (\\d+) of \\d+, set-up median ([0-9.]+) ms, max ([0-9.]+) ms; hung up \\d+; received "
                       "(\\d+) packets, lost (\\d+), "
                       "interval mean ([0-9.]+) ms, p99 of the worst call ([0-9.]+) ms"));
    const QRegularExpressionMatch m = figures.match(out);
    if (!m.hasMatch() || m.captured(1).toInt() != calls)
        std::fprintf(stderr, "%s\n",
                     qPrintable(out.right(2000) + QString::fromUtf8(callers.readAllStandardError().right(2000))));
    r.setUp = m.captured(1).toInt();
    r.setupMedian = m.captured(2).toDouble();
    r.setupMax = m.captured(3).toDouble();
    r.packets = m.captured(4).toLong();
    r.lost = m.captured(5).toLong();
    r.intervalMean = m.captured(6).toDouble();
    r.p99Max = m.captured(7).toDouble();
    r.cpu = 100.0 * (cpu1 - cpu0) / std::max(wallSeconds, 1e-9);
    r.kernel = 100.0 * (kernel1 - kernel0) / std::max(wallSeconds, 1e-9);
    r.kbPerCall = calls ? double(fullKb - emptyKb) / calls : 0;
    return r;
}

// bench_sip_floor's CPU for the calls and seconds, percent of one core.
double floorRound(int calls, int seconds, int threads)
{
    QProcess floor;
    floor.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("bench_sip_floor")),
                {QString::number(calls), QString::number(seconds), QString::number(threads)});
    floor.waitForFinished((seconds + 30) * 1000);
    static const QRegularExpression cpu(QStringLiteral("CPU ([0-9.]+)%"));
    return cpu.match(QString::fromUtf8(floor.readAll())).captured(1).toDouble();
}

// Runs sipp as the caller, N calls at R a second to target; the calls that failed, or -1.
// scenario: sipp's own (uac) unless given, as -sf FILE.
// The CPU seconds of a process and of its children, from /proc.
double treeCpu(qint64 pid)
{
    double sum = processCpu(pid);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (entry.toLongLong() <= 0 || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        if (text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong() == pid)
            sum += processCpu(entry.toLongLong());
    }
    return sum;
}

// What the caller saw, besides the calls that failed: its own CPU seconds, and the last of its
// screens (each message's count, retransmissions, time-outs, unexpected answers).
struct CallerSide {
    double cpuSeconds = 0;
    QString screen;
};

int sippCalls(const QString &sipp, const QString &target, int rate, int calls, int pauseMs, const QString &folder,
              const QString &scenario = {}, CallerSide *side = nullptr)
{
    QProcess caller;
    caller.setProcessChannelMode(QProcess::MergedChannels);
    caller.setWorkingDirectory(folder);
    caller.start(sipp, {target, scenario.isEmpty() ? QStringLiteral("-sn") : QStringLiteral("-sf"),
                        scenario.isEmpty() ? QStringLiteral("uac") : scenario,
                        QStringLiteral("-s"), QStringLiteral("linha"),
                        QStringLiteral("-r"), QString::number(rate), QStringLiteral("-m"), QString::number(calls),
                        QStringLiteral("-d"), QString::number(pauseMs),
                        QStringLiteral("-i"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("-p"), QString::number(freePort()),
                        QStringLiteral("-mp"), QString::number(freePort()),
                        QStringLiteral("-nostdin"), QStringLiteral("-timeout"),
                        QString::number(calls / rate + 60) + QStringLiteral("s"), QStringLiteral("-trace_err")});
    QEventLoop loop;
    QObject::connect(&caller, &QProcess::finished, &loop, &QEventLoop::quit);
    // Its CPU is read while it runs: a finished process has none to read.
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        if (side && caller.processId() > 0)
            side->cpuSeconds = std::max(side->cpuSeconds, processCpu(caller.processId()));
    });
    sample.start(100);
    loop.exec();
    static const QRegularExpression failed(QStringLiteral("Failed call\\s*\\|\\s*(\\d+)\\s*\\|\\s*(\\d+)"));
    const QString output = QString::fromUtf8(caller.readAll());
    if (side) {
        const qsizetype table = output.lastIndexOf(QStringLiteral("Messages  Retrans"));
        side->screen = table < 0 ? QString()
                                 : output.mid(table, output.indexOf(QStringLiteral("------ [+|-|*|/]"), table) - table);
        // The answers it did not expect, by status, from its log of errors (-trace_err).
        std::map<QString, int> statuses;
        static const QRegularExpression status(QStringLiteral("SIP/2\\.0 (\\d{3} [^\\r\\n]*)"));
        for (const QString &name : QDir(folder).entryList({QStringLiteral("*_errors.log")})) {
            QFile log(QDir(folder).filePath(name));
            if (log.open(QIODevice::ReadOnly))
                for (auto it = status.globalMatch(QString::fromUtf8(log.readAll())); it.hasNext();)
                    ++statuses[it.next().captured(1)];
        }
        for (const auto &[what, count] : statuses)
            side->screen += QStringLiteral("unexpected %1: %2\n").arg(what).arg(count);
    }
    QRegularExpressionMatch last;
    for (auto it = failed.globalMatch(output); it.hasNext();)
        last = it.next();
    return last.hasMatch() ? last.captured(2).toInt() : -1;
}

// A softboard-serve process as the answering board, on a board.ini of its own.
struct Served {
    QTemporaryDir dir;
    QProcess process;
    QString address;

    // program: another softboard-serve than this build's; extra: more of board.ini.
    bool start(int ports, const QStringList &args, const QString &program = {}, const QByteArray &extra = {})
    {
        if (!writeSettings(dir, ports, extra))
            return false;
        QFile::link(QDir(QCoreApplication::applicationDirPath())
                        .filePath(QStringLiteral("../share/fxo-console/board/StockSigs")),
                    dir.filePath(QStringLiteral("StockSigs")));
        process.setStandardOutputFile(dir.filePath(QStringLiteral("serve.out")));
        process.setStandardErrorFile(dir.filePath(QStringLiteral("serve.err")));
        process.start(!program.isEmpty()
                          ? program
                          : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("softboard-serve")),
                      QStringList{QStringLiteral("--biblioteca"), dir.path()} + args);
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

// The port of the metrics page a softboard-serve process said it serves on; 0 before.
int metricsPort(const Served &served)
{
    QFile err(served.dir.filePath(QStringLiteral("serve.err")));
    err.open(QIODevice::ReadOnly);
    static const QRegularExpression said(QStringLiteral("métricas em http://127\\.0\\.0\\.1:(\\d+)/metrics"));
    return said.match(QString::fromUtf8(err.readAll())).captured(1).toInt();
}

// GET /metrics of the page at port, waited for: its text, and in ms (when given) how long
// it took; -1 ms when it failed.
QByteArray metricsPage(QNetworkAccessManager &http, int port, double *ms = nullptr)
{
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply = http.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/metrics").arg(port))));
    const bool done = QTest::qWaitFor([&] { return reply->isFinished(); }, 5000);
    if (ms)
        *ms = done && reply->error() == QNetworkReply::NoError ? double(clock.nsecsElapsed()) / 1e6 : -1;
    const QByteArray text = reply->readAll();
    delete reply;
    return text;
}

// The media rounds: the board (in this program, or softboard-serve, and the program it is
// measured against), then the floor, round after round.
int mediaBench(int calls, int seconds, int rounds, bool serve, const QString &against)
{
    struct Side {
        const char *name;
        QString program;
        std::vector<MediaRound> rounds;
        std::vector<double> ratios;
    };
    std::vector<Side> sides;
    sides.push_back({serve ? "softboard-serve" : "the board in bench_sip", {}, {}, {}});
    if (serve && !against.isEmpty())
        sides.push_back({"the program against", against, {}, {}});
    QTemporaryDir toneDir;
    const QString tone = writeTone(toneDir, seconds + 60);
    const int floorThreads = LineClock::lanesFor(calls);
    std::vector<double> floors;
    int status = 0;
    Board inProcess;
    if (!serve && !inProcess.start(calls, seconds + 60)) {
        std::fprintf(stderr, "the board did not start\n");
        return 1;
    }
    for (int i = 1; i <= rounds; ++i) {
        std::vector<double> cpus;
        for (Side &side : sides) {
            Served served;
            Answering a;
            if (serve) {
                if (!served.start(calls, {QStringLiteral("--play"), tone}, side.program)) {
                    std::fprintf(stderr, "%s did not start\n", side.name);
                    status = 1;
                    continue;
                }
                const qint64 pid = served.process.processId();
                a = {served.address, [pid](bool kernelOnly) { return processCpu(pid, kernelOnly); },
                     [pid] { return residentKb(QString::number(pid)); }, [pid] { return threadCpu(pid); }};
            } else {
                a = {inProcess.address, [](bool kernelOnly) { return cpuSeconds(kernelOnly); },
                     [] { return residentKb(); }, [] { return threadCpu(); }};
            }
            QTest::qWait(1000);
            const MediaRound r = mediaRound(a, calls, seconds, a.residentKb());
            side.rounds.push_back(r);
            cpus.push_back(r.cpu);
            if (r.setUp != calls || r.lost)
                status = 1;
        }
        const double f = floorRound(calls, std::max(1, seconds - 2), floorThreads);
        floors.push_back(f);
        for (Side &side : sides) {
            if (side.rounds.size() < std::size_t(i))
                continue;
            const MediaRound &r = side.rounds.back();
            side.ratios.push_back(f > 0 ? r.cpu / f : 0);
            std::printf(
                "round %d, %s: %d of %d set up, %ld of %ld packets lost; set-up median %.1f ms, max %.1f ms; interval "
                "mean %.2f ms, p99 of the worst call %.1f ms; CPU %.1f%% (kernel %.1f%%), floor %.1f%% (%d threads), "
                "ratio %.2f; %.1f kB resident per call\n  by thread: %s\n",
                i, side.name, r.setUp, calls, r.lost, r.packets, r.setupMedian, r.setupMax, r.intervalMean, r.p99Max,
                r.cpu, r.kernel, f, floorThreads, side.ratios.back(), r.kbPerCall, qPrintable(r.threads));
        }
        std::fflush(stdout);
    }
    for (const Side &side : sides) {
        const auto of = [&](auto field) {
            std::vector<double> v;
            for (const MediaRound &r : side.rounds)
                v.push_back(field(r));
            return median(v);
        };
        std::printf(
            "median of %d rounds, %d calls, %s: CPU %.1f%% of one core (kernel %.1f%%), floor %.1f%%, ratio %.2f (goal "
            "1.2); p99 of the worst call %.1f ms (goal 25); lost %.0f packets; %.1f kB resident per call (goal 40)\n",
            rounds, calls, side.name, of([](const MediaRound &r) { return r.cpu; }),
            of([](const MediaRound &r) { return r.kernel; }), median(floors), median(side.ratios),
            of([](const MediaRound &r) { return r.p99Max; }), of([](const MediaRound &r) { return double(r.lost); }),
            of([](const MediaRound &r) { return r.kbPerCall; }));
    }
    if (!serve)
        inProcess.board.EndParlorKit();
    return status;
}

// Short calls from sipp to one answering side; what failed and the CPU a call it took.
struct RateRound {
    int failed = -1;
    double cpuSeconds = 0;
    QString threads;   // ms a call by thread
    QString release;   // how soon the ports were free again after the caller's BYE
};

// The board's histogram of the time from the far end's hang-up to the port on hook, told:
// how many within 10 ms, and the bucket of the slowest.
QString releaseText(const Histogram::Snapshot &s)
{
    if (s.cumulative.empty() || s.cumulative.back() == 0)
        return {};
    const std::uint64_t all = s.cumulative.back();
    std::uint64_t within10 = 0;
    QString slowest = QStringLiteral("over %1 s").arg(s.bounds.empty() ? 0 : s.bounds.back());
    for (std::size_t i = 0; i < s.bounds.size(); ++i) {
        if (s.bounds[i] <= 0.01 + 1e-9)
            within10 = s.cumulative[i];
        if (s.cumulative[i] == all) {
            slowest = QStringLiteral("within %1 ms").arg(s.bounds[i] * 1000);
            break;
        }
    }
    return QStringLiteral("ports free again after the caller's BYE: %1 of %2 within 10 ms, the slowest %3")
        .arg(within10)
        .arg(all)
        .arg(slowest);
}

// The same histogram as a softboard-serve's metrics page gives it; empty when the page has none.
Histogram::Snapshot releaseOnPage(int port)
{
    Histogram::Snapshot s;
    QNetworkAccessManager http;
    static const QRegularExpression bucket(
        QStringLiteral("^softboard_port_release_seconds_bucket\\{le=\"([0-9.e+-]+)\"\\} ([0-9.e+]+)$"),
        QRegularExpression::MultilineOption);
    for (auto it = bucket.globalMatch(QString::fromUtf8(metricsPage(http, port))); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        s.bounds.push_back(m.captured(1).toDouble());
        s.cumulative.push_back(std::uint64_t(m.captured(2).toDouble()));
    }
    return s;
}

// sipp places the calls to target; cpu reads the answering side's CPU seconds, threads its
// threads' (empty for a side whose threads are not the board's).
RateRound rateRound(const QString &sipp, const QString &target, const QString &folder, int rate, int calls, int pauseMs,
                    const std::function<double()> &cpu, const std::function<std::map<QString, double>()> &threads,
                    const QString &scenario = {}, CallerSide *caller = nullptr)
{
    RateRound r;
    const double cpu0 = cpu();
    const std::map<QString, double> threads0 = threads ? threads() : std::map<QString, double>{};
    r.failed = sippCalls(sipp, target, rate, calls, pauseMs, folder, scenario, caller);
    r.cpuSeconds = cpu() - cpu0;
    if (threads) {
        QStringList by;
        for (const auto &[name, seconds] : threads()) {
            const auto was = threads0.find(name);
            const double spent = seconds - (was == threads0.end() ? 0 : was->second);
            if (spent > 0)
                by << QStringLiteral("%1 %2").arg(name).arg(1000.0 * spent / std::max(calls, 1), 0, 'f', 3);
        }
        r.threads = by.join(QStringLiteral(", "));
    }
    return r;
}

void printRate(const char *who, const RateRound &r, int calls, double sippCpu)
{
    std::printf("  %s: failed %d; CPU %.2f s = %.3f ms a call, %.1f times sipp answering (goal 3)\n", who, r.failed,
                r.cpuSeconds, 1000.0 * r.cpuSeconds / std::max(calls, 1), sippCpu > 0 ? r.cpuSeconds / sippCpu : 0);
    if (!r.threads.isEmpty())
        std::printf("    ms a call by thread: %s\n", qPrintable(r.threads));
    if (!r.release.isEmpty())
        std::printf("    %s\n", qPrintable(r.release));
}

// Where the dispatcher sends the calls, and how many processes Kamailio has per socket.
struct Dispatcher {
    int boards = 0;      // 0: no dispatcher, the calls go to the board
    bool uas = false;    // sipp -sn uas in the boards' place
    int children = 8;
    int ports = 1024;    // each board's
};

// The calls placed at rate to: the board (in this program, or softboard-serve, and the
// program it is measured against), then sipp answering; or, with boards, that many
// softboard-serve (or sipp -sn uas) behind Kamailio's dispatcher (deploy/kamailio/dispatcher.cfg).
int rateBench(int rate, int calls, int pauseMs, bool serve, const QString &against, const Dispatcher &dispatcher)
{
    const QString sipp = QStandardPaths::findExecutable(QStringLiteral("sipp"));
    if (sipp.isEmpty()) {
        std::fprintf(stderr, "sipp (Debian package sip-tester) is not installed\n");
        return 1;
    }
    const QStringList say{QStringLiteral("--say"), QStringLiteral("money:12,34")};
    std::printf("%d short calls at %d a second, %d ms each, spoken to with money:12,34:\n", calls, rate, pauseMs);
    int status = 0;
    if (dispatcher.boards > 0) {
        std::vector<std::unique_ptr<Served>> served;
        std::vector<std::unique_ptr<QProcess>> answering;
        QTemporaryDir uasDir;
        QStringList list{QStringLiteral("# set address")};
        for (int i = 0; i < dispatcher.boards; ++i) {
            if (dispatcher.uas) {
                const quint16 port = freePort();
                answering.push_back(std::make_unique<QProcess>());
                answering.back()->setWorkingDirectory(uasDir.path());
                answering.back()->start(sipp, {QStringLiteral("-sn"), QStringLiteral("uas"), QStringLiteral("-i"),
                                               QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
                                               QStringLiteral("-mp"), QString::number(freePort()),
                                               QStringLiteral("-nostdin")});
                answering.back()->waitForStarted();
                list << QStringLiteral("1 sip:127.0.0.1:%1 0").arg(port);
                continue;
            }
            served.push_back(std::make_unique<Served>());
            if (!served.back()->start(dispatcher.ports, say)) {
                std::fprintf(stderr, "a board did not start\n");
                return 1;
            }
            list << QStringLiteral("1 sip:%1 0").arg(served.back()->address);
        }
        KamailioTest::Kamailio k(QStringLiteral(FXO_KAMAILIO_DEPLOY "/dispatcher.cfg"));
        k.setSharedMemoryMb(1024);
        QFile file(k.path(QStringLiteral("dispatcher.list")));
        if (!file.open(QIODevice::WriteOnly)
            || file.write((list.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8()) <= 0)
            return 1;
        file.close();
        if (!k.start({QStringLiteral("DS_LIST=\"%1\"").arg(file.fileName()),
                      QStringLiteral("CHILDREN=%1").arg(dispatcher.children), QStringLiteral("LOG_LEVEL=1")})) {
            std::fprintf(stderr, "%s\n", qPrintable(k.failure()));
            return 1;
        }
        QTest::qWait(1000);
        const auto cpu = [&] {
            double sum = 0;
            for (const auto &b : served)
                sum += processCpu(b->process.processId());
            for (const auto &a : answering)
                sum += processCpu(a->processId());
            return sum;
        };
        const qint64 kamailio = k.pid();
        const double kamailio0 = treeCpu(kamailio);
        QTemporaryDir dir;
        CallerSide caller;
        QElapsedTimer wall;
        wall.start();
        // A caller behind the proxy: its ACK and BYE take the Record-Route to the board.
        const RateRound r = rateRound(sipp, k.address(), dir.path(), rate, calls, pauseMs, cpu, {},
                                      QStringLiteral(FXO_KAMAILIO_SCENARIOS "/caller.xml"), &caller);
        const double seconds = double(wall.elapsed()) / 1000;
        const double proxy = treeCpu(kamailio) - kamailio0;
        printRate(
            qPrintable(QStringLiteral("%1 %2 behind Kamailio's dispatcher (%3 processes per socket)")
                           .arg(dispatcher.boards)
                           .arg(dispatcher.uas ? QStringLiteral("sipp -sn uas") : QStringLiteral("softboard-serve"))
                           .arg(dispatcher.children)),
            r, calls, 0);
        std::printf("    Kamailio: %.2f s = %.3f ms a call, %.0f%% of one core over the %.1f s of the calls\n", proxy,
                    1000 * proxy / std::max(calls, 1), 100 * proxy / seconds, seconds);
        std::printf("    sipp calling: %.2f s = %.3f ms a call, %.0f%% of one core\n", caller.cpuSeconds,
                    1000 * caller.cpuSeconds / std::max(calls, 1), 100 * caller.cpuSeconds / seconds);
        for (std::size_t i = 0; i < served.size(); ++i) {
            QFile out(served[i]->dir.filePath(QStringLiteral("serve.out")));
            out.open(QIODevice::ReadOnly);
            std::printf("    board %zu: %lld calls answered\n", i + 1,
                        static_cast<long long>(out.readAll().count("Atendeu")));
        }
        // Why the proxy left boards out: its failure route's lines, counted by the answer.
        std::map<QString, int> leftOut;
        static const QRegularExpression why(QStringLiteral("did not take the call \\(([^)]*)\\)"));
        const QString proxyLog = k.log();
        for (auto it = why.globalMatch(proxyLog); it.hasNext();)
            ++leftOut[it.next().captured(1)];
        for (const auto &[code, count] : leftOut)
            std::printf("    Kamailio left a board out on %s: %d times\n", qPrintable(code), count);
        std::printf("    Kamailio said \"no board can take it\" %lld times\n",
                    static_cast<long long>(proxyLog.count(QStringLiteral("no board can take it"))));
        std::printf("    the caller's last screen:\n%s\n", qPrintable(caller.screen));
        for (const auto &a : answering) {
            a->kill();
            a->waitForFinished();
        }
        return r.failed == 0 ? 0 : 1;
    }
    std::vector<std::pair<QString, RateRound>> rounds;
    if (serve) {
        for (const QString &program : {QString(), against}) {
            if (program.isNull() && !rounds.empty())
                continue;
            if (!program.isNull() && program.isEmpty())
                continue;
            // The metrics page, read once the calls are over, for how soon the ports were free.
            Served served;
            if (!served.start(1024, say, program, "[metrics]\nlisten=127.0.0.1:0\n")) {
                std::fprintf(stderr, "softboard-serve did not start\n");
                return 1;
            }
            QTest::qWait(500);
            const qint64 pid = served.process.processId();
            RateRound r = rateRound(sipp, served.address, served.dir.path(), rate, calls, pauseMs,
                                    [pid] { return processCpu(pid); }, [pid] { return threadCpu(pid); });
            r.release = releaseText(releaseOnPage(metricsPort(served)));
            rounds.emplace_back(program.isEmpty() ? QStringLiteral("softboard-serve")
                                                  : QStringLiteral("the program against"),
                                r);
        }
    } else {
        Board b;
        b.speakValue = true;
        if (!b.start(1024, 5)) {
            std::fprintf(stderr, "the board did not start\n");
            return 1;
        }
        QTest::qWait(500);
        RateRound r = rateRound(sipp, b.address, b.dir.path(), rate, calls, pauseMs, [] { return cpuSeconds(); },
                                [] { return threadCpu(); });
        r.release = releaseText(b.board.counters().release.snapshot());
        rounds.emplace_back(QStringLiteral("the board in bench_sip"), r);
        b.board.EndParlorKit();
    }
    // sipp answering the same calls, its CPU read from /proc while it runs.
    QTemporaryDir dir;
    const quint16 port = freePort();
    QProcess uas;
    uas.setWorkingDirectory(dir.path());
    uas.start(sipp, {QStringLiteral("-sn"), QStringLiteral("uas"), QStringLiteral("-i"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("-p"), QString::number(port), QStringLiteral("-mp"), QString::number(freePort()),
                     QStringLiteral("-nostdin")});
    uas.waitForStarted();
    QTest::qWait(500);
    const qint64 uasPid = uas.processId();
    const RateRound sippRound = rateRound(sipp, QStringLiteral("127.0.0.1:%1").arg(port), dir.path(), rate, calls,
                                          pauseMs, [uasPid] { return processCpu(uasPid); }, {});
    uas.kill();
    uas.waitForFinished();
    for (const auto &[who, r] : rounds) {
        printRate(qPrintable(who), r, calls, sippRound.cpuSeconds);
        if (r.failed != 0)
            status = 1;
    }
    printRate("sipp -sn uas", sippRound, calls, sippRound.cpuSeconds);
    return status;
}

// GET /metrics, waited for: its time in ms, and the page's size; -1 when it failed.
std::pair<double, qint64> scrape(QNetworkAccessManager &http, int port)
{
    double ms = -1;
    const qint64 size = metricsPage(http, port, &ms).size();
    return {ms, size};
}

int serviceBench(int rate, int calls, int pauseMs, int rounds, int held)
{
    const QString sipp = QStandardPaths::findExecutable(QStringLiteral("sipp"));
    if (sipp.isEmpty()) {
        std::fprintf(stderr, "sipp (Debian package sip-tester) is not installed\n");
        return 1;
    }
    Served on, off;
    const QStringList say{QStringLiteral("--say"), QStringLiteral("money:12,34")};
    if (!on.start(1024, say, {}, "[metrics]\nlisten=127.0.0.1:0\n[cdr]\nfile=cdr.json\n") || !off.start(1024, say)) {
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
            std::printf("round %d, metrics and records %s: %d of %d failed, %.3f ms a call\n", i,
                        board == &on ? "on " : "off", f, calls, ms);
            std::fflush(stdout);
        }
    }
    scraper.stop();
    QFile cdr(on.dir.filePath(QStringLiteral("cdr.json")));
    cdr.open(QIODevice::ReadOnly);
    const qint64 records = cdr.readAll().count('\n');
    const double a = median(costOn), b = median(costOff);
    std::printf("median of %d rounds, %d calls at %d/s (%d in progress): %.3f ms a call with metrics and records, %.3f "
                "without: "
                "%+.1f%% (goal +3%%); %lld records written\n",
                rounds, calls, rate, rate * pauseMs / 1000, a, b, b > 0 ? 100.0 * (a - b) / b : 0.0,
                static_cast<long long>(records));

    // A scrape among held calls.
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("softboard-call")),
               {QStringLiteral("--to"), QStringLiteral("sip:") + on.address, QStringLiteral("--calls"),
                QString::number(held), QStringLiteral("--hangup-after"), QStringLiteral("30")});
    const bool up = QTest::qWaitFor([&] {
        static const QRegularExpression inProgress(QStringLiteral("\nsoftboard_calls_in_progress ([0-9]+)"));
        return inProgress.match(QString::fromUtf8(metricsPage(http, port))).captured(1).toInt() >= held;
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
                up ? "" : " (not all set up)", static_cast<long long>(size), median(times), times.size(),
                maximum(times));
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
    const QCommandLineOption pause(QStringLiteral("pause"), QStringLiteral("ms each short call lasts"),
                                   QStringLiteral("MS"), QStringLiteral("500"));
    const QCommandLineOption rounds(QStringLiteral("rounds"), QStringLiteral("rounds of the board and the floor"),
                                    QStringLiteral("K"), QStringLiteral("3"));
    const QCommandLineOption serve(QStringLiteral("serve"), QStringLiteral("calls to a softboard-serve process"));
    const QCommandLineOption against(QStringLiteral("against"),
                                     QStringLiteral("another softboard-serve, in the same rounds"),
                                     QStringLiteral("PROGRAM"));
    const QCommandLineOption boards(QStringLiteral("kamailio"),
                                    QStringLiteral("short calls to that many softboard-serve behind "
                                                   "Kamailio's dispatcher"),
                                    QStringLiteral("BOARDS"), QStringLiteral("0"));
    const QCommandLineOption uas(QStringLiteral("kamailio-uas"),
                                 QStringLiteral("sipp -sn uas behind the dispatcher, not boards"));
    const QCommandLineOption children(QStringLiteral("children"), QStringLiteral("Kamailio's processes per socket"),
                                      QStringLiteral("N"), QStringLiteral("8"));
    const QCommandLineOption boardPorts(QStringLiteral("board-ports"),
                                        QStringLiteral("each board's ports behind Kamailio"), QStringLiteral("N"),
                                        QStringLiteral("1024"));
    const QCommandLineOption service(QStringLiteral("service"),
                                     QStringLiteral("softboard-serve with metrics and call records against without"));
    const QCommandLineOption held(QStringLiteral("held"), QStringLiteral("calls held while the page is scraped"),
                                  QStringLiteral("C"), QStringLiteral("1024"));
    parser.addOptions({rate, calls, pause, rounds, serve, against, boards, uas, children, boardPorts, service, held});
    parser.addPositionalArgument(QStringLiteral("CALLS"), QStringLiteral("calls at once"));
    parser.addPositionalArgument(QStringLiteral("SECONDS"), QStringLiteral("how long each lasts"));
    parser.process(app);
    if (parser.isSet(service))
        return serviceBench(parser.isSet(rate) ? parser.value(rate).toInt() : 1000, parser.value(calls).toInt(),
                            parser.isSet(pause) ? parser.value(pause).toInt() : 512, parser.value(rounds).toInt(),
                            parser.value(held).toInt());
    if (parser.isSet(rate))
        return rateBench(parser.value(rate).toInt(), parser.value(calls).toInt(), parser.value(pause).toInt(),
                         parser.isSet(serve), parser.value(against),
                         Dispatcher{parser.value(boards).toInt(), parser.isSet(uas), parser.value(children).toInt(),
                                    parser.value(boardPorts).toInt()});
    const QStringList args = parser.positionalArguments();
    return mediaBench(args.value(0, QStringLiteral("128")).toInt(), args.value(1, QStringLiteral("10")).toInt(),
                      parser.value(rounds).toInt(), parser.isSet(serve), parser.value(against));
}
