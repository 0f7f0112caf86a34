// A board in a program that installed nothing of the board's: the program's own message
// handler stays in force and receives the board's log, no log file is written, and the
// process's limits are left as they were; the board starts, plays and finishes all the same.
#include "Audio.h"
#include "BoardLog.h"
#include "PortReports.h"
#include "ReturnCodes.h"
#include "SoftBoard.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

#include <mutex>

namespace {

// The program's own handler: it keeps what the board's categories say, from any thread.
std::mutex g_mutex;
QStringList g_board;
QtMessageHandler g_previous = nullptr;

void programsHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && qstrncmp(context.category, "fxo.board", 9) == 0) {
        std::lock_guard lock(g_mutex);
        g_board << QStringLiteral("%1: %2").arg(QLatin1String(context.category), message);
    }
    g_previous(type, context, message);
}

QStringList boardLines()
{
    std::lock_guard lock(g_mutex);
    return g_board;
}

} // namespace

class TstBoardEmbedded : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { g_previous = qInstallMessageHandler(&programsHandler); }
    void aBoardChangesNothingOfTheProcess();
};

void TstBoardEmbedded::aBoardChangesNothingOfTheProcess()
{
    rlimit before{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_cur == before.rlim_max && before.rlim_max > 64) {
        before.rlim_cur = before.rlim_max / 2;   // so that a board raising it would show
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &before), 0);
    }

    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("StockSigs"));
    for (const char *word : {"vinte", "e", "um"})
        QVERIFY(Audio::save(dir.filePath(QStringLiteral("StockSigs/%1.wav").arg(QLatin1String(word))),
                            Audio::Samples(400, 1000), nullptr));
    QFile ini(dir.filePath(QStringLiteral("board.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // The log file board.ini names is the board's own log's, which this program did not take.
    ini.write("[board]\nports=2\n[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n");
    ini.close();

    QLoggingCategory::setFilterRules(QStringLiteral("fxo.board.audio.debug=true"));   // the plays' lines
    const auto rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    {
        SoftBoard board;
        QSignalSpy values(&board, &TelephonyControl::OnPortValue);
        board.LibraryPath(dir.path());
        board.StockSigsPath(dir.filePath(QStringLiteral("StockSigs")));
        QCOMPARE(board.StartParlorKit(), 0);
        QCOMPARE(board.AnswerCall(1, 0), 0);
        QCOMPARE(board.PlayCardinal(1, QStringLiteral("21"), QStringLiteral("#"), 0), 0);
        QTRY_VERIFY(!values.isEmpty());
        QCOMPARE(values.first().at(1).value<qint16>(), PortReport::PlayFinished);
        QVERIFY(board.framesPlayed(1) > 0);
        QCOMPARE(board.PlayCardinal(2, QStringLiteral("21"), QStringLiteral("#"), 0), code(ReturnCode::PortOnHook));
        QCOMPARE(board.EndParlorKit(), 0);
        QVERIFY(QFile::exists(board.capturePath(1)));

        // The program's handler is still the one in force.
        QVERIFY(qInstallMessageHandler(&programsHandler) == &programsHandler);
    }

    const QStringList lines = boardLines();
    for (const QString &line :
         {QStringLiteral("fxo.board: biblioteca iniciada em %1").arg(dir.path()),
          QStringLiteral("fxo.board.audio: porta 1: toca PlayCardinal(porta 1, \"21\"): vinte e um"),
          QStringLiteral("fxo.board.audio: porta 1: terminou de tocar PlayCardinal(porta 1, \"21\")"),
          QStringLiteral("fxo.board: PlayCardinal(porta 2, \"21\") falhou: 7 A porta já está no gancho"),
          QStringLiteral("fxo.board: biblioteca finalizada")})
        QVERIFY2(!lines.filter(line).isEmpty(),
                 qPrintable(line + QStringLiteral(" not in:\n") + lines.join(QLatin1Char('\n'))));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("board.log"))));
    QVERIFY(!QFile::exists(BoardLog::defaultFile()));

    rlimit after{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &after), 0);
    QCOMPARE(after.rlim_cur, before.rlim_cur);
}

FXO_TEST_GUILESS_MAIN(TstBoardEmbedded)
#include "tst_boardembedded.moc"
