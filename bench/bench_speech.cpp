// Speech and port audio figures: words per second for each kind of value, time from a speak
// call's return to the port's first frame, CPU per second of audio with 256 ports playing,
// and memory per playing port.
#include "Fala.h"
#include "BoardLog.h"
#include "SoftBoard.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// User and system time of the whole process, the board's own threads included; a figure comes from
// the difference of two readings.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The second field of statm counts resident pages, taken here as 4 KiB each: 2500 pages give
// 10000. An unreadable file gives 0.
long rssKb()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    f.open(QIODevice::ReadOnly);
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.value(1).toLong() * 4;
}

// Calls rule with 0, 1, 2 and so on until 300 ms have passed, so i ends as the number of values
// spoken. Building each input text is inside the timed loop and is part of the figure.
void wordsPerSecond(const char *kind, const std::function<Fala::Resultado(int)> &rule)
{
    QElapsedTimer clock;
    clock.start();
    long words = 0;
    int i = 0;
    for (; clock.elapsed() < 300; ++i)
        words += rule(i).palavras.size();
    const double s = double(clock.nsecsElapsed()) / 1e9;
    std::printf("rules %-9s %10.0f words/s  (%8.0f values/s)\n", kind, double(words) / s, double(i) / s);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // As the console does: the board's log in its file, and a descriptor for every call.
    BoardLog::install();
    SoftBoard::raiseDescriptorLimit();

    wordsPerSecond("money",
                   [](int i) { return Fala::dinheiro(QString::number(i * 7919 % 100000000) + QStringLiteral(",56")); });
    wordsPerSecond("time", [](int i) {
        return Fala::hora(QStringLiteral("%1:%2:%3")
                              .arg(i % 24)
                              .arg(i % 60, 2, 10, QLatin1Char('0'))
                              .arg(i * 7 % 60, 2, 10, QLatin1Char('0')));
    });
    wordsPerSecond("date", [](int i) {
        return Fala::data(QStringLiteral("%1/%2/%3").arg(i % 28 + 1).arg(i % 12 + 1).arg(1900 + i % 200),
                          QStringLiteral("d/m/y"));
    });
    wordsPerSecond("number", [](int i) { return Fala::numero(QStringLiteral("(11) 9%1").arg(i * 7919 % 100000000)); });
    wordsPerSecond("cardinal",
                   [](int i) { return Fala::cardinal(QString::number(qint64(i) * 982451653LL % 999999999999LL)); });
    wordsPerSecond("ordinal", [](int i) { return Fala::ordinal(QString::number(i % 1999 + 1)); });
    wordsPerSecond("percent", [](int i) {
        return Fala::porcentagem(QStringLiteral("%1,%2%").arg(i % 1000).arg(i % 100));
    });
    wordsPerSecond("decimal", [](int i) {
        return Fala::decimal(QStringLiteral("%1,0%2").arg(i * 7919 % 100000).arg(i % 1000));
    });
    wordsPerSecond("duration", [](int i) { return Fala::duracao(QString::number(i * 7919 % 86400)); });
    wordsPerSecond("weekday", [](int i) {
        const QString date = QStringLiteral("%1/%2/%3").arg(i % 28 + 1).arg(i % 12 + 1).arg(1900 + i % 200);
        return Fala::diaDaSemana(date, QStringLiteral("d/m/y"));
    });

    const QString library =
        argc > 1 ? QString::fromLocal8Bit(argv[1])
                 : QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/fxo-console/board"));
    QTemporaryDir dir;
    QFile ini(dir.filePath(QStringLiteral("board.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write(QStringLiteral("[board]\nports=256\n[audio]\ncapture_folder=%1\n")
                  .arg(dir.filePath(QStringLiteral("capturas")))
                  .toUtf8());
    ini.close();

    SoftBoard board;
    board.LibraryPath(dir.path());
    board.StockSigsPath(QDir(library).filePath(QStringLiteral("StockSigs")));
    if (board.StartParlorKit() != 0) {
        std::fprintf(stderr, "library did not start\n");
        return 1;
    }
    for (std::int16_t p = 1; p <= 256; ++p)
        board.AnswerCall(p, 0);
    // Warm the prompt cache.
    if (board.PlayCurrency(1, QStringLiteral("1234,56"), QStringLiteral("#"), 0) != 0) {
        std::fprintf(stderr, "prompts missing in %s\n", qPrintable(library));
        return 1;
    }
    board.HangUp(1);
    board.AnswerCall(1, 0);

    // Latency: from the call's return to the first frame on the port.
    std::vector<double> latencies;
    for (int i = 0; i < 50; ++i) {
        const auto before = board.framesPlayed(2);
        board.PlayCardinal(2, QStringLiteral("1234"), QStringLiteral("#"), 0);
        QElapsedTimer t;
        t.start();
        while (board.framesPlayed(2) == before)
            QThread::usleep(20);
        latencies.push_back(double(t.nsecsElapsed()) / 1e6);
        QThread::msleep(7);
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("first frame after the speak call: median %.3f ms, max %.3f ms (50 calls)\n",
                latencies[latencies.size() / 2], latencies.back());
    board.HangUp(2);
    board.AnswerCall(2, 0);

    // 256 ports at once, for 5 seconds of audio.
    const long rssBefore = rssKb();
    for (std::int16_t p = 1; p <= 256; ++p)
        board.PlayCurrency(p, QStringLiteral("987.654.321,99"), QStringLiteral("#"), 0);
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QThread::sleep(5);
    const double cpu = cpuSeconds() - cpu0;
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    const long rssDuring = rssKb();
    std::int64_t frames = 0;
    int playing = 0;
    for (std::int16_t p = 1; p <= 256; ++p) {
        frames += board.framesPlayed(p);
        playing += board.isPlaying(p) ? 1 : 0;
    }
    std::printf("256 ports: %.1f s of wall time, %d still playing, %.0f port-seconds carried\n", seconds, playing,
                double(frames) * 0.02);
    std::printf("256 ports: CPU %.3f s per second of audio = %.2f%% of one core (target < 5%%)\n", cpu / seconds,
                100.0 * cpu / seconds);
    std::printf("memory per playing port: %.1f KiB (RSS %ld -> %ld KiB)\n", double(rssDuring - rssBefore) / 256.0,
                rssBefore, rssDuring);
    board.EndParlorKit();
    return 0;
}
