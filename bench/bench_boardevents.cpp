// The board raises 100,000 events from its own thread; the window logs them all. Prints how
// long that takes, whether any was lost or came out of order, and the longest time the
// window's event loop was held.
#include "Form1.h"
#include "BoardLog.h"
#include "SoftBoard.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>

#include <algorithm>
#include <cstdio>

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // As the console does: the board's log in its file, and a descriptor for every call.
    BoardLog::install();
    SoftBoard::raiseDescriptorLimit();
    constexpr int kEvents = 100'000;

    QTemporaryDir dir;
    SoftBoard board;
    Form1 form(&board, Form1::Options{dir.path(), {}, {}});
    form.show();
    board.LibraryPath(dir.path());
    board.StartParlorKit();
    auto *log = form.findChild<QPlainTextEdit *>(QStringLiteral("memLog"));
    log->clear();
    // Let the window paint once before anything is timed.
    QElapsedTimer warm;
    warm.start();
    while (warm.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    int received = 0;
    QElapsedTimer clock;
    qint64 doneNs = 0;
    QObject::connect(&board, &TelephonyControl::OnPortValue, &form, [&](qint16, qint16) {
        if (++received == kEvents) {
            doneNs = clock.nsecsElapsed();
            QTimer::singleShot(0, &app, &QCoreApplication::quit);
        }
    });

    // The loop's heartbeat: the longest gap between two turns is the longest block.
    QElapsedTimer beat;
    qint64 longestNs = 0;
    QTimer heartbeat;
    heartbeat.setInterval(0);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        if (getenv("BENCH_TRACE") && beat.nsecsElapsed() > 10'000'000)
            std::printf("gap %lld us, %d received\n", beat.nsecsElapsed() / 1000, received);
        longestNs = std::max(longestNs, beat.nsecsElapsed());
        beat.restart();
    });

    QTimer::singleShot(0, [&] {
        clock.start();
        beat.start();
        heartbeat.start();
        auto *onBoard = new QObject;
        onBoard->moveToThread(board.boardThread());
        QMetaObject::invokeMethod(onBoard, [&board, onBoard] {
            for (int i = 0; i < kEvents; ++i)
                board.raisePortValue(static_cast<std::int16_t>(i % 4 + 1), static_cast<std::int16_t>(i % 30000));
            onBoard->deleteLater();
        });
    });
    app.exec();

    int lost = kEvents;
    int outOfOrder = 0;
    int expected = 0;
    for (QTextBlock b = log->document()->begin(); b.isValid(); b = b.next()) {
        const QString t = b.text();
        if (t.isEmpty())
            continue;
        const QString want = QStringLiteral("(Port %1) %2").arg(expected % 4 + 1).arg(expected % 30000);
        if (!t.endsWith(want))
            ++outOfOrder;
        ++expected;
        --lost;
    }
    std::printf("board events: %d raised on the board thread, logged in %.1f ms (%.0f events/s)\n", kEvents,
                static_cast<double>(doneNs) / 1e6, kEvents / (static_cast<double>(doneNs) / 1e9));
    std::printf("board events: lost %d, out of order %d\n", lost, outOfOrder);
    std::printf("board events: longest event-loop block %.2f ms\n", static_cast<double>(longestNs) / 1e6);
    return lost == 0 && outOfOrder == 0 ? 0 : 1;
}
