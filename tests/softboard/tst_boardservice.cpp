// What the board gives a program that runs it as a service: counters kept as calls go, its
// settings read again while calls go on, and a watch on its beat.
#include "LocalBoard.h"
#include "SoftBoard.h"
#include "TestHome.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include <pthread.h>

namespace {

struct Board : LocalBoard {
    explicit Board(const QByteArray &ini = "[board]\nports=3\n[audio]\ncapture_folder=capturas\n"
                                           "[log]\nfile=board.log\n")
        : LocalBoard(ini)
    {
    }
    std::int64_t ports(LineState s) const { return board.counters().ports[int(s)].load(); }
    std::int64_t ended(BoardCounters::Outcome o, CallEnd::By by) const { return board.counters().endedCount(o, by); }
    // Reads board.ini again and takes it; the keys kept, or the reason it was refused.
    bool reload(QStringList *kept, QString *why)
    {
        const auto s = board.readSettings(why);
        return s && board.reload(*s, kept, why);
    }
};

} // namespace

class TstBoardService : public QObject
{
    Q_OBJECT

private slots:
    void portsByStateFollowTheCall();
    void callsEndedByOutcome_data();
    void callsEndedByOutcome();
    void reloadTakesWhatChangesLive();
    void reloadRefusesAnInvalidFileAndChangesNothing_data();
    void reloadRefusesAnInvalidFileAndChangesNothing();
    void reloadNeedsAStartedBoard();
    void beatWatchRunsOnTheLineClock();
    void beatWatchHearsABeatOfEveryLaneOnce();
};

void TstBoardService::portsByStateFollowTheCall()
{
    Board b;
    QCOMPARE(b.board.StartParlorKit(), 0);
    QCOMPARE(b.ports(LineState::OnHook), 3);
    QVERIFY(b.lines().offerCall(2));
    QCOMPARE(b.ports(LineState::Ringing), 1);
    QCOMPARE(b.board.counters().inProgress.load(), 1);
    QCOMPARE(b.board.AnswerCall(2, 0), 0);
    QCOMPARE(b.ports(LineState::Ringing), 0);
    QCOMPARE(b.ports(LineState::OffHook), 1);
    QCOMPARE(b.ports(LineState::OnHook), 2);
    QCOMPARE(b.board.HangUp(2), 0);
    QCOMPARE(b.ports(LineState::OnHook), 3);
    QCOMPARE(b.board.counters().inProgress.load(), 0);
    QCOMPARE(b.board.counters().calls[BoardCounters::In].load(), 1);
    QCOMPARE(b.board.counters().answeredCalls[BoardCounters::In].load(), 1);
    const Histogram::Snapshot setup = b.board.counters().setup[BoardCounters::In].snapshot();
    QCOMPARE(setup.cumulative.back(), 1u);
    // Off hook with no call of its own is no call begun.
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    QCOMPARE(b.board.counters().inProgress.load(), 0);
    QCOMPARE(b.ports(LineState::OffHook), 1);
    QCOMPARE(b.board.EndParlorKit(), 0);
    QCOMPARE(b.ports(LineState::OnHook), 3);
}

void TstBoardService::callsEndedByOutcome_data()
{
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("how");   // who ends it
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("by");
    using O = BoardCounters::Outcome;
    using By = CallEnd::By;
    QTest::addRow("the caller hangs up") << true << "far end" << int(O::Answered) << int(By::FarEnd);
    QTest::addRow("the board hangs up") << true << "board" << int(O::Answered) << int(By::Board);
    QTest::addRow("the caller gives up") << false << "far end" << int(O::Unanswered) << int(By::FarEnd);
    QTest::addRow("the board finishes while it rings") << false << "finish" << int(O::Unanswered) << int(By::Board);
}

void TstBoardService::callsEndedByOutcome()
{
    QFETCH(bool, answer);
    QFETCH(QString, how);
    QFETCH(int, outcome);
    QFETCH(int, by);
    Board b;
    // The end's record is handed over as it happens, with nobody listening to the events.
    QList<CallEvent> ends;
    b.board.setCallEndWatch([&](const CallEvent &e) { ends << e; });
    QCOMPARE(b.board.StartParlorKit(), 0);
    QVERIFY(b.lines().offerCall(1));
    if (answer)
        QCOMPARE(b.board.AnswerCall(1, 0), 0);
    if (how == QLatin1String("far end"))
        QVERIFY(answer ? b.lines().farEndHangUp(1) : b.lines().abandonCall(1));
    else if (how == QLatin1String("board"))
        QCOMPARE(b.board.HangUp(1), 0);
    else
        QCOMPARE(b.board.EndParlorKit(), 0);
    std::int64_t all = 0;
    for (int o = 0; o < BoardCounters::Outcomes; ++o) {
        for (int e = 0; e < BoardCounters::Enders; ++e)
            all += b.ended(BoardCounters::Outcome(o), CallEnd::By(e));
    }
    QCOMPARE(all, 1);
    QCOMPARE(b.ended(BoardCounters::Outcome(outcome), CallEnd::By(by)), 1);
    QCOMPARE(b.board.counters().inProgress.load(), 0);
    QCOMPARE(ends.size(), 1);
    QCOMPARE(ends[0].kind, CallEvent::Kind::Ended);
    QCOMPARE(int(ends[0].end.by), by);
    QCOMPARE(ends[0].answeredUs != 0, answer);
    QVERIFY(ends[0].offeredUs > 0 && ends[0].timeUs >= ends[0].offeredUs);
    // After the far end's hang-up the port waits off hook for the board's: that wait, and only
    // that one, is how soon the port was free again.
    const bool waits = answer && how == QLatin1String("far end");
    if (waits) {
        QTest::qWait(30);
        QCOMPARE(b.board.HangUp(1), 0);
    }
    const Histogram::Snapshot release = b.board.counters().release.snapshot();
    QCOMPARE(release.cumulative.back(), waits ? 1u : 0u);
    QVERIFY2(!waits || release.sum >= 0.03, qPrintable(QString::number(release.sum)));
}

void TstBoardService::reloadTakesWhatChangesLive()
{
    Board b;
    QCOMPARE(b.board.StartParlorKit(), 0);
    QVERIFY(b.lines().offerCall(1));
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    b.write("[board]\nports=8\n[audio]\ncapture_folder=outra\npart_pause_ms=40\nmonitor_port=2\n"
            "[log]\nfile=board.log\nlevel=warning\n");
    QStringList kept;
    QString why;
    QVERIFY2(b.reload(&kept, &why), qPrintable(why));
    // What cannot change while started is named, and keeps its value.
    QCOMPARE(kept, QStringList({QStringLiteral("[board] ports"), QStringLiteral("[audio] monitor_port")}));
    const BoardSettings now = b.board.settings();
    QCOMPARE(now.ports, 3);
    QCOMPARE(now.monitorPort, 1);
    QCOMPARE(now.captureFolder, b.dir.filePath(QStringLiteral("outra")));
    QCOMPARE(now.partPauseMs, 40);
    QCOMPARE(now.logLevel, QStringLiteral("warning"));
    QVERIFY(QFileInfo(now.captureFolder).isDir());
    // The call goes on.
    QCOMPARE(b.board.lineState(1), LineState::OffHook);
    QVERIFY(b.lines().pressKey(1, '5'));
    QVERIFY(b.lines().farEndHangUp(1));
    QCOMPARE(b.ended(BoardCounters::Outcome::Answered, CallEnd::By::FarEnd), 1);
}

void TstBoardService::reloadRefusesAnInvalidFileAndChangesNothing_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("says");
    QTest::addRow("unknown key") << QByteArray("[board]\nports=3\n[audio]\nfolder=x\n")
                                 << "linha 4: chave desconhecida \"folder\"";
    QTest::addRow("bad value") << QByteArray("[board]\nports=3\n[log]\nlevel=loud\n")
                               << "linha 4, [log] level: \"loud\" não é";
    QTest::addRow("unknown section") << QByteArray("[board]\nports=3\n[nada]\n")
                                     << "linha 3: seção desconhecida [nada]";
}

void TstBoardService::reloadRefusesAnInvalidFileAndChangesNothing()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, says);
    Board b;
    QCOMPARE(b.board.StartParlorKit(), 0);
    const BoardSettings before = b.board.settings();
    b.write(ini);
    QString why;
    QVERIFY(!b.board.readSettings(&why));
    QVERIFY2(why.contains(b.dir.filePath(QStringLiteral("board.ini"))) && why.contains(says), qPrintable(why));
    QVERIFY2(why.startsWith(QStringLiteral("Configuração da placa inválida (board.ini): ")), qPrintable(why));
    QCOMPARE(b.board.settings().describe(), before.describe());
    QVERIFY(b.board.DriverStarted());
}

void TstBoardService::reloadNeedsAStartedBoard()
{
    Board b;
    const auto settings = b.board.readSettings(nullptr);
    QVERIFY(settings);
    QString why;
    QVERIFY(!b.board.reload(*settings, nullptr, &why));
    QCOMPARE(why, QStringLiteral("A biblioteca não está iniciada"));
}

void TstBoardService::beatWatchRunsOnTheLineClock()
{
    Board b;
    std::atomic<int> beats{0};
    std::atomic<bool> onClock{true};
    b.board.setBeatWatch([&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        onClock = onClock && QByteArray(name) == "softboard-clock";
        ++beats;
    });
    // The beat goes on whether the library runs or not: a watchdog hears it at once.
    QTRY_VERIFY(beats >= 10);
    b.board.setBeatWatch({});
    const int stopped = beats;
    QTest::qWait(100);
    QCOMPARE(beats.load(), stopped);
    QVERIFY(onClock);
}

void TstBoardService::beatWatchHearsABeatOfEveryLaneOnce()
{
    // 1,100 ports beat on up to five media threads: the watch hears each beat once, when the
    // last lane has beaten, so that one lane that stops stops it too.
    Board b("[board]\nports=1100\n[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n");
    QCOMPARE(b.board.StartParlorKit(), 0);
    std::atomic<int> beats{0};
    std::atomic<bool> onClock{true};
    b.board.setBeatWatch([&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        onClock = onClock && QByteArray(name).startsWith("softboard-cl");
        ++beats;
    });
    QTRY_VERIFY(beats >= 10);
    const int before = beats;
    QTest::qWait(1000);
    b.board.setBeatWatch({});
    // 50 beats a second; a watch told by every lane would hear up to five times as many.
    QVERIFY2(beats - before <= 60, qPrintable(QString::number(beats - before)));
    QVERIFY(onClock);
    QCOMPARE(b.board.EndParlorKit(), 0);
}

FXO_TEST_GUILESS_MAIN(TstBoardService)
#include "tst_boardservice.moc"
