// 128 ports on SIP lines, 128 calls at once from the call tool, each answered and spoken to
// for 10 s. Prints the calls set up and lost, the set-up time (INVITE to 200), the RTP
// interval as the callers received it (mean, standard deviation, p99), RFC 3550 jitter, and
// the board process's CPU per call.
//   bench_sip [CALLS] [SECONDS]
#include "Audio.h"
#include "BoardLog.h"
#include "LibreProcess.h"
#include "SipLines.h"
#include "SoftBoard.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

double cpuSeconds(bool kernelOnly = false)
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double kernel = double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
    return kernelOnly ? kernel : kernel + double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // As the console does: the board's log in its file, and a descriptor for every call.
    BoardLog::install();
    SoftBoard::raiseDescriptorLimit();
    const LibreProcess libre;
    const int calls = argc > 1 ? QByteArray(argv[1]).toInt() : 128;
    const int seconds = argc > 2 ? QByteArray(argv[2]).toInt() : 10;

    QTemporaryDir dir;
    QFile ini(dir.filePath(QStringLiteral("board.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write(QStringLiteral("[board]\nports=%1\n[lines]\nbackend=sip\n[sip]\nlisten=127.0.0.1:0\nrtp_ports=20000-59999\n"
                             "[audio]\ncapture_folder=capturas\n")
                  .arg(calls)
                  .toUtf8());
    ini.close();
    // What each port says: a tone a little longer than the calls.
    const QString sound = dir.filePath(QStringLiteral("fala.wav"));
    Audio::Samples tone(std::size_t(Audio::Rate) * std::size_t(seconds + 2));
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = std::int16_t(4000 * std::sin(double(i) * 2 * M_PI * 440 / Audio::Rate));
    Audio::save(sound, tone, nullptr);

    SoftBoard board;
    board.addLineBackend(QStringLiteral("sip"), [] { return std::make_unique<SipLines>(); }, true);
    board.LibraryPath(dir.path());
    if (board.StartParlorKit() != 0) {
        std::fprintf(stderr, "the board did not start\n");
        return 1;
    }
    const QString address = static_cast<SipLines *>(board.lines().get())->localAddress();
    // The board's CPU is counted while every call is up and spoken to: from a second after the
    // last answer to the first hang-up.
    int answered = 0;
    double cpuAtFirstAnswer = 0;
    double kernelAtFirstAnswer = 0;
    QElapsedTimer wall;
    QObject::connect(&board, &TelephonyControl::OnRing, &app, [&](qint16 port) {
        if (board.AnswerCall(port, 0) != 0)
            return;
        board.PlayListClear(port);
        board.PlayListAdd(port, 0, sound, QString(), 0);
        board.PlayListPlay(port, QString());
        if (++answered == calls) {
            QTimer::singleShot(1000, &app, [&] {
                cpuAtFirstAnswer = cpuSeconds();
                kernelAtFirstAnswer = cpuSeconds(true);
                wall.start();
            });
        }
    });
    double cpuAtEnd = 0;
    double kernelAtEnd = 0;
    double wallSeconds = 0;
    int hungUp = 0;
    QObject::connect(&board, &TelephonyControl::OnPortValue, &app, [&](qint16 port, qint16 value) {
        if (value != 100)
            return;
        board.HangUp(port);
        if (++hungUp == 1 && wall.isValid()) {
            cpuAtEnd = cpuSeconds();
            kernelAtEnd = cpuSeconds(true);
            wallSeconds = double(wall.nsecsElapsed()) / 1e9;
        }
    });

    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&tool, &QProcess::finished, &app, &QCoreApplication::quit);
    tool.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("softboard-call")),
               {QStringLiteral("--to"), QStringLiteral("sip:") + address, QStringLiteral("--calls"), QString::number(calls),
                QStringLiteral("--hangup-after"), QString::number(seconds)});
    QTimer::singleShot((seconds + 30) * 1000, &tool, &QProcess::kill);
    app.exec();
    QCoreApplication::processEvents();
    board.EndParlorKit();

    const QString out = QString::fromUtf8(tool.readAll());
    static const QRegularExpression setupLine(QStringLiteral("atendida \\(200 [^,]*, ([0-9.]+) ms\\)"));
    static const QRegularExpression endLine(QStringLiteral(
        "recebidos: pacotes (\\d+), perdidos (\\d+), intervalo médio ([0-9.]+) ms, desvio ([0-9.]+) ms, p99 ([0-9.]+) ms, "
        "jitter ([0-9.]+) ms"));
    std::vector<double> setup, means, deviations, p99s, jitters;
    long packets = 0, lost = 0;
    for (auto it = setupLine.globalMatch(out); it.hasNext();)
        setup.push_back(it.next().captured(1).toDouble());
    for (auto it = endLine.globalMatch(out); it.hasNext();) {
        const auto m = it.next();
        packets += m.captured(1).toLong();
        lost += m.captured(2).toLong();
        means.push_back(m.captured(3).toDouble());
        deviations.push_back(m.captured(4).toDouble());
        p99s.push_back(m.captured(5).toDouble());
        jitters.push_back(m.captured(6).toDouble());
    }
    if (tool.exitCode() != 0 || int(setup.size()) != calls)
        std::fprintf(stderr, "%s\n", qPrintable(out.right(2000)));
    const double cpu = cpuAtEnd - cpuAtFirstAnswer;
    std::printf("calls: %d placed, %zu set up, %d lost (tool exit %d)\n", calls, setup.size(), calls - int(setup.size()),
                tool.exitCode());
    std::printf("set-up INVITE to 200: median %.1f ms, max %.1f ms\n", median(setup), maximum(setup));
    std::printf("RTP at the callers: %ld packets, %ld lost; interval mean %.2f ms, std dev mean %.2f / max %.2f ms, "
                "p99 max %.1f ms; jitter mean %.2f / max %.2f ms\n",
                packets, lost, mean(means), mean(deviations), maximum(deviations), maximum(p99s), mean(jitters),
                maximum(jitters));
    std::printf("board CPU: %.2f s over %.1f s for %d calls = %.1f%% of one core in all (%.1f%% in the kernel), "
                "%.3f%% per call (target < 10%% in all)\n",
                cpu, wallSeconds, answered, 100.0 * cpu / std::max(wallSeconds, 1e-9),
                100.0 * (kernelAtEnd - kernelAtFirstAnswer) / std::max(wallSeconds, 1e-9),
                100.0 * cpu / std::max(wallSeconds, 1e-9) / std::max(answered, 1));
    return int(setup.size()) == calls ? 0 : 1;
}
