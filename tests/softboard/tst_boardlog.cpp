// The board's own log: what a failed call, a call on a line and a play leave in it, and that a
// log that cannot be written never holds a port's audio.
#include "Audio.h"
#include "BoardLog.h"
#include "LocalLines.h"
#include "PortReports.h"
#include "ReturnCodes.h"
#include "SoftBoard.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <csignal>
#include <cstring>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

// The kernel's view of this process's thread of that name: its policy (0 normal, 1 FIFO),
// real-time priority and nice value; policy -1 when there is none.
struct Scheduling {
    int policy = -1, rtPriority = 0, nice = 0;
};
Scheduling threadScheduling(const QByteArray &name)
{
    for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // Fields after the name, which ends at the last ')': state is field 3.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
        return Scheduling{f.value(41 - 3).toInt(), f.value(40 - 3).toInt(), f.value(19 - 3).toInt()};
    }
    return {};
}

// The full-log child: its log in folder/board.log, the file may grow only a little past what
// the first lines made of it (RLIMIT_FSIZE, SIGXFSZ ignored: writes past it fail as on a full
// disk); a hundred lines more, then the limit lifted as a disk that has room again, and one.
int fullLogChild(const char *folderArg)
{
    const QString file = QString::fromLocal8Bit(folderArg) + QStringLiteral("/board.log");
    if (!BoardLog::setFile(file, nullptr))
        return 3;
    BoardLog::install();
    for (int i = 0; i < 10; ++i)
        qCInfo(lcBoard) << "antes" << i;
    QThread::msleep(300);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit tight{rlim_t(QFileInfo(file).size() + 150), RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &tight) != 0)
        return 77;
    for (int i = 0; i < 100; ++i)
        qCInfo(lcBoard) << "durante o disco cheio, linha" << i << "de cem, longa o bastante para não caber";
    QThread::msleep(300);
    const rlimit room{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &room);
    qCInfo(lcBoard) << "depois do disco cheio";
    QThread::msleep(300);
    return 0;
}

} // namespace

class TstBoardLog : public QObject
{
    Q_OBJECT

    struct Board {
        QTemporaryDir dir;
        SoftBoard board{SoftBoard::Cadence{std::chrono::milliseconds(10), std::chrono::milliseconds(30)}};
        QSignalSpy values{&board, &TelephonyControl::OnPortValue};

        explicit Board(const QByteArray &log = "board.log", const QByteArray &level = {})
        {
            QDir(dir.path()).mkpath(QStringLiteral("StockSigs"));
            for (const char *word : {"vinte", "e", "um"})
                Audio::save(dir.filePath(QStringLiteral("StockSigs/%1.wav").arg(QLatin1String(word))),
                            Audio::Samples(400, 1000), nullptr);
            QFile ini(dir.filePath(QStringLiteral("board.ini")));
            ini.open(QIODevice::WriteOnly);
            ini.write("[board]\nports=2\n[audio]\ncapture_folder=capturas\n[log]\nfile=" + log + "\n"
                      + (level.isEmpty() ? QByteArray() : "level=" + level + "\n"));
            ini.close();
            board.LibraryPath(dir.path());
            board.StockSigsPath(dir.filePath(QStringLiteral("StockSigs")));
        }
        QString log() const
        {
            QFile f(dir.filePath(QStringLiteral("board.log")));
            f.open(QIODevice::ReadOnly);
            return QString::fromUtf8(f.readAll());
        }
    };

private slots:
    // The log these tests read is the board's own file. Taken here, once the test's own
    // message handler is in place, so that other messages still reach it.
    void initTestCase() { BoardLog::install(); }
    void failedSpeakSaysWhy();
    void callAndPlayLeaveTheirLines_data();
    void callAndPlayLeaveTheirLines();
    void missingStockSigsFolderIsSaidAtOnce();
    void aLogThatCannotBeWrittenNeverHoldsTheAudio();
    void theLineClockPrioritySaidIsTheOneItHas();
    void aFullDiskTearsNoLineAndSaysWhatWasLost();
};

void TstBoardLog::theLineClockPrioritySaidIsTheOneItHas()
{
    Board b;
    QCOMPARE(b.board.StartParlorKit(), 0);
    QTRY_VERIFY(b.log().contains(QStringLiteral("relógio das linhas: prioridade ")));
    const QString said =
        b.log().section(QStringLiteral("relógio das linhas: prioridade "), 1).section(QLatin1Char('\n'), 0, 0);
    const Scheduling got = threadScheduling("softboard-clock");
    QVERIFY2(got.policy >= 0, "no thread named softboard-clock");
    if (said.startsWith(QLatin1String("tempo real"))) {
        QCOMPARE(got.policy, SCHED_FIFO);
        QVERIFY2(said.contains(QStringLiteral("prioridade %1").arg(got.rtPriority)), qPrintable(said));
    } else if (said.startsWith(QLatin1String("elevada"))) {
        QCOMPARE(got.policy, SCHED_OTHER);
        QVERIFY2(said.contains(QStringLiteral("nice %1").arg(got.nice)), qPrintable(said));
        QVERIFY(got.nice < 0);
    } else {
        QVERIFY2(said.startsWith(QLatin1String("normal; ")), qPrintable(said));
        QCOMPARE(got.policy, SCHED_OTHER);
        QVERIFY2(said.contains(QLatin1String("CPUSchedulingPolicy")), qPrintable(said));
    }
    QCOMPARE(b.board.EndParlorKit(), 0);
}

void TstBoardLog::aFullDiskTearsNoLineAndSaysWhatWasLost()
{
    QTemporaryDir dir;
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--full-log"), dir.path()});
    QVERIFY(child.waitForFinished(30'000));
    if (child.exitCode() == 77)
        QSKIP("this system refuses a file size limit (setrlimit RLIMIT_FSIZE)");
    QCOMPARE(child.exitCode(), 0);
    QVERIFY(!child.readAllStandardError().contains("LOG ERROR"));
    QFile f(dir.filePath(QStringLiteral("board.log")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Every line whole, from its time on.
    const QRegularExpression whole(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\w+ fxo\\.board: "));
    for (const QString &line : lines)
        QVERIFY2(whole.match(line).hasMatch(), qPrintable(line));
    QVERIFY2(lines.last().endsWith(QStringLiteral("depois do disco cheio")), qPrintable(lines.last()));
    // Before it, one line says how many were lost.
    const QRegularExpression lost(QStringLiteral(
        "warning fxo\\.board: (\\d+) linhas do registro perdidas desde \\d\\d:\\d\\d:\\d\\d: o disco não as aceitou"));
    const auto m = lost.match(lines.value(lines.size() - 2));
    QVERIFY2(m.hasMatch(), qPrintable(lines.value(lines.size() - 2)));
    const int kept = int(lines.filter(QStringLiteral("durante o disco cheio")).size());
    QCOMPARE(m.captured(1).toInt() + kept, 100);
}

void TstBoardLog::failedSpeakSaysWhy()
{
    Board b;
    QCOMPARE(b.board.StartParlorKit(), 0);
    QCOMPARE(b.board.PlayDate(1, QStringLiteral("31/02/2024"), QStringLiteral("d/m/y"), QStringLiteral("#"), 0),
             code(ReturnCode::PortOnHook));
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    QCOMPARE(b.board.PlayDate(1, QStringLiteral("31/02/2024"), QStringLiteral("d/m/y"), QStringLiteral("#"), 0),
             code(ReturnCode::InvalidDate));
    QCOMPARE(b.board.PlayCardinal(7, QStringLiteral("1"), QStringLiteral("#"), 0), code(ReturnCode::InvalidPort));
    // The log's writer keeps the order: once the last failure is written, so are the others.
    QTRY_VERIFY(b.log().contains(QStringLiteral("PlayCardinal(porta 7, \"1\") falhou: 3 Porta inexistente na placa")));
    const QString log = b.log();
    QVERIFY2(log.contains(
                 QStringLiteral("PlayDate(porta 1, \"31/02/2024\", \"d/m/y\") falhou: 7 A porta já está no gancho")),
             qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("PlayDate(porta 1, \"31/02/2024\", \"d/m/y\") falhou: 22 Data inválida: "
                                         "\"31/02/2024\"")),
             qPrintable(log));
    // Each line says when, how grave and from what subject.
    QVERIFY(log.contains(QRegularExpression(QStringLiteral("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} warning "
                                                           "fxo\\.board: PlayDate"))));
    // The settings in force at the start are there too.
    QVERIFY(log.contains(QStringLiteral("fxo.board.settings: ") + b.dir.filePath(QStringLiteral("board.ini")) +
                         QStringLiteral(": ports=2, backend=local")));
}

void TstBoardLog::callAndPlayLeaveTheirLines_data()
{
    // A call's detail is at debug: by default a board of many calls a second writes none of it.
    QTest::addColumn<QByteArray>("level");
    QTest::addColumn<bool>("detail");
    QTest::addRow("by default") << QByteArray() << false;
    QTest::addRow("level=debug") << QByteArray("debug") << true;
}

void TstBoardLog::callAndPlayLeaveTheirLines()
{
    QFETCH(QByteArray, level);
    QFETCH(bool, detail);
    Board b("board.log", level);
    QSignalSpy rings(&b.board, &TelephonyControl::OnRing);
    QCOMPARE(b.board.StartParlorKit(), 0);
    QVERIFY(b.board.lineSide().offerCall(2));
    QTRY_VERIFY(!rings.isEmpty());
    QCOMPARE(b.board.AnswerCall(2, 0), 0);
    QCOMPARE(b.board.PlayCardinal(2, QStringLiteral("21"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY(b.values.count() >= 1);
    QVERIFY(b.board.lineSide().pressKey(2, '5'));
    QVERIFY(b.board.lineSide().farEndHangUp(2));
    QCOMPARE(b.board.HangUp(2), 0);
    QVERIFY(b.board.lineSide().offerCall(1, 1));   // nobody answers: the board gives up
    QTRY_VERIFY(b.values.contains(QVariantList{qint16(1), qint16(PortReport::CallerGaveUp)}));
    // A failure is logged whatever the rules, after all of the above.
    QCOMPARE(b.board.PlayCardinal(7, QStringLiteral("1"), QStringLiteral("#"), 0), code(ReturnCode::InvalidPort));
    QTRY_VERIFY(b.log().contains(QStringLiteral("PlayCardinal(porta 7, \"1\") falhou")));
    const QString log = b.log();
    for (const char *line : {"porta 2: chamada oferecida, toca até ser atendida", "porta 2: ring",
                             "porta 2: chamada atendida, acomodação de 0 ms",
                             "porta 2: toca PlayCardinal(porta 2, \"21\"): vinte e um (0.15 s, teclas de parada \"#\")",
                             "porta 2: terminou de tocar PlayCardinal(porta 2, \"21\"): vinte e um (102)",
                             "porta 2: tecla 5 (5)", "porta 2: o outro lado desligou (100)", "porta 2: no gancho",
                             "fxo.board.audio: captura aberta: ", "porta 1: chamada oferecida, toca até 1 vezes",
                             "porta 1: ninguém atendeu; a placa desistiu da chamada (101)"})
        QVERIFY2(log.contains(QString::fromUtf8(line)) == detail, line);
}

void TstBoardLog::missingStockSigsFolderIsSaidAtOnce()
{
    Board b;
    QCOMPARE(b.board.StartParlorKit(), 0);   // the log goes to this board's file from here
    const QString nowhere = b.dir.filePath(QStringLiteral("nao/existe"));
    b.board.StockSigsPath(nowhere);
    QTRY_VERIFY(b.log().contains(
        QStringLiteral("pasta StockSigs não encontrada: %1; a próxima fala falha com o código 33").arg(nowhere)));
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1"), QStringLiteral("#"), 0),
             code(ReturnCode::StockSigsFolderMissing));
}

void TstBoardLog::aLogThatCannotBeWrittenNeverHoldsTheAudio()
{
    // The log goes into a pipe that nobody reads: once it is full, the log's writer waits
    // for ever. The board must not.
    int pipe[2];
    QCOMPARE(::pipe(pipe), 0);
    Board b(QByteArray("/proc/self/fd/") + QByteArray::number(pipe[1]));
    Audio::save(b.dir.filePath(QStringLiteral("StockSigs/mil.wav")), Audio::Samples(8000 * 2, 1000), nullptr);
    QCOMPARE(b.board.StartParlorKit(), 0);
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1000"), QStringLiteral("#"), 0), 0);   // two seconds
    std::atomic<int> logged{0};
    std::thread flood([&] {
        // Each refusal is a warning in the log: far more than the pipe and the queue hold.
        for (int i = 0; i < 50'000; ++i) {
            b.board.PlayCardinal(2, QStringLiteral("abc"), QStringLiteral("#"), 0);
            ++logged;
        }
    });
    flood.join();   // it would never end if logging waited for the pipe
    QCOMPARE(logged.load(), 50'000);
    QTRY_VERIFY_WITH_TIMEOUT(!b.board.isPlaying(1), 5000);
    QCOMPARE(b.board.framesPlayed(1), 100);   // all of it, though the log was stuck
    QTRY_VERIFY(!b.values.isEmpty());
    // Someone reads the pipe at last, so the writer can finish when the program ends.
    std::thread([fd = pipe[0]] {
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    }).detach();
}

int main(int argc, char *argv[])
{
    const TestHome home(argv[0]);
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--full-log") == 0)
        return fullLogChild(argv[2]);
    TstBoardLog test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_boardlog.moc"
