// Appending to the log must cost the same whatever the log already holds: times 10,000 lines
// appended to an empty log and to one holding 1,000,000 lines.
#include "EventLog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>

#include <algorithm>
#include <cstdio>

namespace {

double appendMs(EventLog &log, int lines)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < lines; ++i)
        log.GravaLog(static_cast<std::int16_t>(i % 4 + 1), QStringLiteral("Ring..."));
    const double appendOnly = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    QCoreApplication::processEvents();
    std::printf("  (appends %.1f ms, then scroll and paint %.1f ms)\n", appendOnly,
                static_cast<double>(clock.nsecsElapsed()) / 1e6 - appendOnly);
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    // Must come before QApplication is constructed, which is when Qt reads the variable. Unset or
    // empty becomes offscreen, so no display is needed; a value already set is kept.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    constexpr int kLines = 10'000;
    constexpr int kPrefill = 1'000'000;

    QPlainTextEdit fullBox;
    fullBox.setUndoRedoEnabled(false);
    fullBox.resize(297, 225);
    QString prefill;
    // The longest line, number 999999, has 10 + 8 + 7 + 6 + 1 = 32 characters, so the text does
    // not reallocate while it is built.
    prefill.reserve(kPrefill * 32);
    for (int i = 0; i < kPrefill; ++i)
        prefill += QStringLiteral("<12:00:00>(Port 1) linha %1\n").arg(i);
    fullBox.setPlainText(prefill);
    fullBox.show();
    // Handles the box's first showing now, so that it is not charged to the first timed round.
    QCoreApplication::processEvents();
    EventLog fullLog(fullBox);

    // Three rounds, alternating, each on a fresh empty log; the best of each is kept.
    double emptyMs = 1e300;
    double fullMs = 1e300;
    for (int round = 0; round < 3; ++round) {
        QPlainTextEdit emptyBox;
        emptyBox.setUndoRedoEnabled(false);
        emptyBox.resize(297, 225);
        emptyBox.show();
        QCoreApplication::processEvents();
        EventLog emptyLog(emptyBox);
        emptyMs = std::min(emptyMs, appendMs(emptyLog, kLines));
        fullMs = std::min(fullMs, appendMs(fullLog, kLines));
    }

    std::printf("log append: %d lines to an empty log: %.1f ms (%.2f us/line)\n", kLines, emptyMs,
                emptyMs * 1000 / kLines);
    std::printf("log append: %d lines to a log of %d lines: %.1f ms (%.2f us/line)\n", kLines, kPrefill, fullMs,
                fullMs * 1000 / kLines);
    // The target is only printed: the exit status is 0 whatever the ratio.
    std::printf("ratio full/empty: %.2f (target <= 1.5)\n", fullMs / emptyMs);
    return 0;
}
