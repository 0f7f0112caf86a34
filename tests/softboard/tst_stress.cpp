// Random calls to the board from the window's thread, and random callers on its lines from
// another, for a few seconds (or as many as the first argument says), checking what must
// always hold.
#include "Audio.h"
#include "Fala.h"
#include "LocalLines.h"
#include "PortReports.h"
#include "ReturnCodes.h"
#include "SoftBoard.h"
#include "TestHome.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

namespace {

// Default length of the run; main overwrites it before the test starts when the last argument is a
// positive number.
int g_seconds = 3;
// Written to board.ini as the board's port count. The tallies get kPorts + 1 slots, so a port
// number is its own index and slot 0 stays spare.
constexpr int kPorts = 64;

// Each of these lists mixes values that can be spoken with ones that are refused, so both paths
// run; here 1,234 has three decimals, and the last two are no amounts at all.
const char *const kMoney[] = {"1234,56", "0,01", "-2,50", "1,234", "R$ 5", "abc", ""};
const char *const kTimes[] = {"12:34", "00:00:01", "24:00", "9:5"};
const char *const kDates[] = {"12/12/2000", "29/02/2023", "1/1/25"};
const char *const kFormats[] = {"d/m/y", "d/m", "m/d", "y/m/d"};
const char *const kNumbers[] = {"0800-123-4567", "12,5", "1,2,3", "9"};
const char *const kCardinals[] = {"21", "1000000", "-42", "1.23", "999999999999"};

} // namespace

class TstStress : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_sound;

private slots:
    void initTestCase();
    void randomCallsKeepTheInvariants();
};

// QtTest runs this before the random calls and skips them if it fails. It fills the folder the
// board will use: one prompt per vocabulary word, a loose sound and board.ini.
void TstStress::initTestCase()
{
    QDir(m_dir.path()).mkpath(QStringLiteral("StockSigs"));
    // Short prompts, so that plays end often.
    int i = 0;
    for (const QString &word : Fala::vocabulario()) {
        // Nine lengths in turn, from 40 samples up to 40 + 17 * 8 = 176, with a sample level that
        // differs from word to word.
        Audio::save(m_dir.filePath(QStringLiteral("StockSigs/") + Fala::arquivoDoPrompt(word)),
                    Audio::Samples(std::size_t(40 + 17 * (i % 9)), std::int16_t(100 + i)), nullptr);
        ++i;
    }
    m_sound = m_dir.filePath(QStringLiteral("som.wav"));
    Audio::save(m_sound, Audio::Samples(500, 900), nullptr);
    QFile ini(m_dir.filePath(QStringLiteral("board.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[board]\nports=%1\n[audio]\ncapture_folder=capturas\n").arg(kPorts).toUtf8());
}

void TstStress::randomCallsKeepTheInvariants()
{
    SoftBoard board(SoftBoard::Cadence{std::chrono::milliseconds(5), std::chrono::milliseconds(15)});
    board.LibraryPath(m_dir.path());
    board.StockSigsPath(m_dir.filePath(QStringLiteral("StockSigs")));

    // Reports counted per port; anything for a port the board lacks is a fault.
    std::vector<int> finishedReports(kPorts + 1, 0);
    std::vector<int> hangUpReports(kPorts + 1, 0);   // the far end hung up: what played stops
    std::vector<int> hungUpWhenLastPlayed(kPorts + 1, 0);
    std::vector<int> plays(kPorts + 1, 0);
    std::vector<int> finishedWhenLastPlayed(kPorts + 1, -1);   // -1: no play to account for
    // Counted here and checked at the end, because a QtTest check inside a handler would return
    // from the handler alone.
    int strayEvents = 0;
    // With this as the context, reports raised in another thread are queued and handled in the
    // test's own thread, so the plain int tallies need no lock.
    connect(&board, &TelephonyControl::OnPortValue, this, [&](qint16 port, qint16 value) {
        if (port < 1 || port > kPorts) {
            ++strayEvents;
            return;
        }
        if (value == PortReport::PlayFinished)
            ++finishedReports[std::size_t(port)];
        if (value == PortReport::FarEndHungUp)
            ++hangUpReports[std::size_t(port)];
    });
    connect(&board, &TelephonyControl::OnRing, this, [&](qint16 port) {
        if (port < 1 || port > kPorts)
            ++strayEvents;
    });

    std::atomic<bool> stop{false};
    std::thread callers;
    // A failed check returns early: the callers stop before the board goes.
    const auto joinCallers = qScopeGuard([&] {
        // The flag goes first, or join would wait forever. After a normal run the thread is
        // already joined, and joinable keeps a second join from throwing.
        stop = true;
        if (callers.joinable())
            callers.join();
    });
    callers = std::thread([&board, &stop] {
        QRandomGenerator random(7);
        LocalLines &lines = board.lineSide();
        const char keys[] = "0123456789*#ABCDx";
        while (!stop) {
            const auto port = static_cast<std::int16_t>(random.bounded(-2, kPorts + 4));
            switch (random.bounded(4)) {
            case 0: lines.offerCall(port, random.bounded(4)); break;
            case 1: lines.abandonCall(port); break;
            // sizeof counts the closing null, so taking one off leaves indexes 0 to 16; the last
            // is x, which is no telephone key.
            case 2: lines.pressKey(port, keys[random.bounded(int(sizeof keys) - 1)]); break;
            case 3: lines.farEndHangUp(port); break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(300)));
        }
    });

    // A generator of its own, since one object must not be used by two threads at once. Fixed
    // seeds repeat the same choices, though how the threads interleave still varies.
    QRandomGenerator random(2026);
    const auto pick = [&random](const auto &list) {
        return QString::fromUtf8(list[random.bounded(int(std::size(list)))]);
    };
    QVERIFY(board.StartParlorKit() == 0);
    bool started = true;
    const QDeadlineTimer deadline{std::chrono::seconds(g_seconds)};
    int calls = 0;
    while (!deadline.hasExpired()) {
        const auto port = static_cast<std::int16_t>(random.bounded(-1, kPorts + 3));
        const bool valid = port >= 1 && port <= kPorts;
        // Ports here run from -1 to 66; those outside 1 to 64 share the spare slot 0, which keeps
        // the index in range.
        const auto p = std::size_t(valid ? port : 0);
        std::int16_t rc = 0;
        bool play = false;
        switch (random.bounded(16)) {
        case 0:
            // About one call in 16 * 40 = 640 stops the board, while one in 16 may start it again,
            // so it is running for most of the test.
            if (random.bounded(40) == 0) {
                rc = board.EndParlorKit();
                QCOMPARE(rc == 0, started);
                started = false;
                // Stopping the board cuts its plays, so none of them owes a report any more.
                std::fill(finishedWhenLastPlayed.begin(), finishedWhenLastPlayed.end(), -1);
            }
            break;
        case 1:
            if (!started) {
                QCOMPARE(board.StartParlorKit(), 0);
                started = true;
            }
            break;
        case 2:
        case 3:
            rc = board.AnswerCall(port, random.bounded(3) * 50);
            if (rc == 0) {
                QVERIFY2(started && valid, qPrintable(QStringLiteral("answered port %1").arg(port)));
                QCOMPARE(board.lineState(port), LineState::OffHook);
            } else if (!started) {
                // On a stopped board this code is expected even when the port is invalid too. A
                // valid port on a running board may be refused with any code.
                QCOMPARE(rc, code(ReturnCode::NotStarted));
            } else if (!valid) {
                QCOMPARE(rc, code(ReturnCode::InvalidPort));
            }
            break;
        case 4:
            rc = board.HangUp(port);
            if (rc == 0) {
                QVERIFY(started && valid);
                QVERIFY(board.lineState(port) != LineState::OffHook);   // a new call may ring already
                finishedWhenLastPlayed[p] = -1;
            }
            break;
        case 5:
            rc = board.PlayCurrency(port, pick(kMoney), QStringLiteral("#5"), random.bounded(2) * 40);
            play = true;
            break;
        case 6: rc = board.PlayTime(port, pick(kTimes), QStringLiteral("#"), 0); play = true; break;
        // By the rules in tst_fala just 2 of the 12 pairs are valid: 12/12/2000 and 1/1/25, both
        // with d/m/y.
        case 7: rc = board.PlayDate(port, pick(kDates), pick(kFormats), QStringLiteral("*"), 0); play = true; break;
        case 8: rc = board.PlayNumber(port, pick(kNumbers), QStringLiteral("#"), 20); play = true; break;
        case 9: rc = board.PlayCardinal(port, pick(kCardinals), QStringLiteral("0123"), 0); play = true; break;
        case 10:
        case 11: {
            const auto type = static_cast<std::int16_t>(random.bounded(-1, 7));
            // Type 0 takes a file path, half the time to a file that was not created. What the add
            // returns is not checked, since the test keeps no model of the list.
            const QString value = type == 0 ? (random.bounded(2) ? m_sound : m_dir.filePath(QStringLiteral("nada.wav")))
                                            : pick(kCardinals);
            board.PlayListAdd(port, type, value, pick(kFormats), 0);
            break;
        }
        case 12: board.PlayListClear(port); break;
        case 13: rc = board.PlayListPlay(port, QStringLiteral("#")); play = true; break;
        case 14: {
            std::int16_t any = static_cast<std::int16_t>(random.bounded(-5, 40));
            LibraryTextBuffer buffer;
            board.GetReturnText(any, buffer);
            QVERIFY(!buffer.text().isEmpty());
            break;
        }
        case 15:
            QCOMPARE(board.DriverStarted(), started);
            break;
        }
        if (play && rc == 0) {
            QVERIFY(started && valid);
            ++plays[p];
            // Snapshots for unfinished(): with 3 ends counted now, this play is accounted for once
            // a 4th arrives or the hang-up count rises.
            finishedWhenLastPlayed[p] = finishedReports[p];
            hungUpWhenLastPlayed[p] = hangUpReports[p];
        }
        // Reports queued for this thread wait for the event loop, so the tallies can lag behind
        // the calls.
        if (++calls % 32 == 0)
            QCoreApplication::processEvents();
    }
    stop = true;
    callers.join();
    // Every play left to itself ends and reports it once, unless the far end hung up on it.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (std::int16_t port = 1; port <= kPorts; ++port)
                if (board.isPlaying(port))
                    return false;
            return true;
        }(),
        10'000);
    // The plays that ended left their reports on the way to this thread: each last play's end
    // is awaited, unless the far end hung up on it.
    const auto unfinished = [&] {
        int n = 0;
        for (std::size_t port = 1; port <= kPorts; ++port) {
            const bool stopped = hangUpReports[port] > hungUpWhenLastPlayed[port];
            // A negative snapshot means nothing is owed: no play yet, or one cut by HangUp or
            // EndParlorKit.
            if (finishedWhenLastPlayed[port] >= 0 && finishedReports[port] <= finishedWhenLastPlayed[port] && !stopped)
                ++n;
        }
        return n;
    };
    QTRY_COMPARE(unfinished(), 0);
    QCOMPARE(strayEvents, 0);
    for (std::size_t port = 1; port <= kPorts; ++port) {
        // Fewer ends than plays is normal, as hang-ups and stops cut plays short; more would mean
        // an end reported twice or without a play.
        QVERIFY2(finishedReports[port] <= plays[port], qPrintable(QStringLiteral("port %1 reported %2 ends of %3 plays")
                                                                      .arg(port)
                                                                      .arg(finishedReports[port])
                                                                      .arg(plays[port])));
    }
    qInfo("%d calls in %d s", calls, g_seconds);
}

int main(int argc, char *argv[])
{
    const TestHome home(argv[0]);
    // A trailing number of seconds is ours, not QtTest's.
    if (argc > 1) {
        bool ok = false;
        // toInt fails on text such as -v2, which is left for QtTest, while 10 gives a ten-second
        // run.
        const int seconds = QByteArray(argv[argc - 1]).toInt(&ok);
        if (ok && seconds > 0) {
            g_seconds = seconds;
            // Hides the number from qExec, which would take it for the name of a test function.
            --argc;
        }
    }
    QCoreApplication app(argc, argv);
    TstStress test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_stress.moc"
