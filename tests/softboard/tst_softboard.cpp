/*
 * Runs SoftBoard inside the test process and checks what a program using it sees: return codes and
 * their texts, starting and finishing, port states, rings and port reports. Usually a temporary
 * folder becomes the library folder, StartParlorKit() brings up the ports, and lineSide() plays
 * the caller and the far end. Signals are taken in while the event loop runs, so the tests wait
 * for them with the QTRY macros. Each test makes its own boards; what can reach beyond a test is
 * the user's settings file, which its test removes, and the process's limit on open files.
 */
#include "BoardSettings.h"
#include "LocalLines.h"
#include "PortReports.h"
#include "ReturnCodes.h"
#include "SoftBoard.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <sys/resource.h>

using namespace std::chrono_literals;

class TstSoftBoard : public QObject
{
    Q_OBJECT

    static QString writeIni(const QTemporaryDir &dir, const QByteArray &text)
    {
        // Replaces an earlier board.ini in the folder and returns the folder, ready for
        // LibraryPath(). The file is closed when f goes out of scope, so it is complete before the
        // caller starts a board.
        QFile f(dir.filePath(QStringLiteral("board.ini")));
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return dir.path();
    }

private slots:
    void versionsAndUnknownKind();
    void returnTexts_data();
    void returnTexts();
    void returnTextIsTheCallersOwn();
    void lifecycle();
    void startFailures_data();
    void startFailures();
    void defaultFolders();
    void usersOwnSettings();
    void portsAndHook_data();
    void portsAndHook();
    void answerSettleTime();
    void ringsAtTheCadenceUntilAnswered();
    void callerGivesUp();
    void keysAndFarEndReports();
    void eventsFromTheBoardThreadArriveInOrder();
    void finishStopsRinging();
    void descriptorLimitIsRaisedByTheProgram();
};

void TstSoftBoard::versionsAndUnknownKind()
{
    SoftBoard board;
    LibraryTextBuffer buffer;
    QCOMPARE(board.GetVersion(buffer, 0), 0);
    QVERIFY(buffer.text().contains(QLatin1String(FXO_VERSION)));
    // Kept aside because the next call fills the same buffer: kinds 0 and 1 both hold the version
    // but must differ as texts.
    const QString dll = buffer.text();
    QCOMPARE(board.GetVersion(buffer, 1), 0);
    QVERIFY(buffer.text().contains(QLatin1String(FXO_VERSION)));
    QVERIFY(buffer.text() != dll);
    // 0 and 1 are the only kinds accepted here; their neighbours on both sides are refused.
    QVERIFY(board.GetVersion(buffer, 2) != 0);
    QVERIFY(board.GetVersion(buffer, -1) != 0);
}

void TstSoftBoard::returnTexts_data()
{
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("text");
    QTest::addRow("success") << 0 << "Operação concluída com sucesso";
    QTest::addRow("the board's own") << int(ReturnCode::InvalidPort) << "Porta inexistente na placa";
    QTest::addRow("a refusal of the speech stage") << int(ReturnCode::InvalidTime) << "Hora inválida";
    QTest::addRow("ordinal") << 27 << "Ordinal inválido";
    QTest::addRow("percent") << 28 << "Porcentagem inválida";
    QTest::addRow("decimal") << 29 << "Decimal inválido";
    QTest::addRow("duration") << 36 << "Duração inválida";
    QTest::addRow("weekday") << 37 << "Dia da semana inválido";
    // A code without a text of its own still gets one, with its number in it. 12345 and -7 both
    // fit in 16 bits, so the cast in the test leaves them unchanged.
    QTest::addRow("unknown") << 12345 << "Código de retorno desconhecido: 12345";
    QTest::addRow("negative") << -7 << "Código de retorno desconhecido: -7";
}

void TstSoftBoard::returnTexts()
{
    QFETCH(int, rc);
    QFETCH(QString, text);
    // This board has failed at nothing, so the texts come bare, without a reason after a colon.
    SoftBoard board;
    LibraryTextBuffer buffer;
    std::int16_t code = std::int16_t(rc);
    board.GetReturnText(code, buffer);
    QCOMPARE(buffer.text(), text);
}

// GetReturnText names no port: its text is that of the calling thread's last failure with the
// code. Two ports, each driven by a thread of its own, fail with the same code in turn, and
// each thread reads its own reason; a thread that made no such failure reads none. A failure
// of no port, a start, belongs to the board: any thread reads its reason.
void TstSoftBoard::returnTextIsTheCallersOwn()
{
    QTemporaryDir dir;
    SoftBoard board;
    board.LibraryPath(dir.path());
    QCOMPARE(board.StartParlorKit(), 0);
    // With both ports answered, the date is what is left to be refused in the calls below.
    QCOMPARE(board.AnswerCall(1, 0), 0);
    QCOMPARE(board.AnswerCall(2, 0), 0);
    // Runs on whichever thread calls it, and it is that thread which decides the text.
    const auto textOf = [&board](std::int16_t rc) {
        LibraryTextBuffer buffer;
        board.GetReturnText(rc, buffer);
        return buffer.text();
    };
    const std::int16_t invalidDate = code(ReturnCode::InvalidDate);
    // The latches fix the order: port 1 fails, port 2 fails, and only then does the first thread
    // ask. If the board kept one reason for all threads, the first would read 30/02/2023 here.
    std::latch oneFailed(1), twoFailed(1);
    std::int16_t rcOne = 0, rcTwo = 0;
    QString textOne, textTwo;
    std::thread one([&] {
        rcOne = board.PlayDate(1, QStringLiteral("31/02/2024"), QStringLiteral("d/m/y"), QStringLiteral("#"), 0);
        oneFailed.count_down();
        twoFailed.wait();   // port 2's failure with the same code comes after this one's
        textOne = textOf(invalidDate);
    });
    std::thread two([&] {
        oneFailed.wait();
        rcTwo = board.PlayDate(2, QStringLiteral("30/02/2023"), QStringLiteral("d/m/y"), QStringLiteral("#"), 0);
        twoFailed.count_down();
        textTwo = textOf(invalidDate);
    });
    // The results are read and checked only after both threads have ended. A QCOMPARE inside a
    // lambda would return from the lambda and not from the test.
    one.join();
    two.join();
    QCOMPARE(rcOne, invalidDate);
    QCOMPARE(rcTwo, invalidDate);
    QCOMPARE(textOne, QStringLiteral("Data inválida: \"31/02/2024\""));
    QCOMPARE(textTwo, QStringLiteral("Data inválida: \"30/02/2023\""));
    // This thread made no failing call with the code, so it reads the text without a reason
    // although two ports have just failed with it.
    QCOMPARE(textOf(invalidDate), QStringLiteral("Data inválida"));

    SoftBoard other;
    other.LibraryPath(QStringLiteral("/nao/existe/ParlorKit4"));
    std::int16_t rcStart = 0;
    // The start fails on a thread that has already ended when this one asks for the reason.
    std::thread([&] { rcStart = other.StartParlorKit(); }).join();
    QCOMPARE(rcStart, code(ReturnCode::LibraryFolderMissing));
    LibraryTextBuffer buffer;
    other.GetReturnText(rcStart, buffer);
    QCOMPARE(buffer.text(), QStringLiteral("Pasta da biblioteca não encontrada ou ilegível: /nao/existe/ParlorKit4"));
}

void TstSoftBoard::lifecycle()
{
    QTemporaryDir dir;
    SoftBoard board;
    board.LibraryPath(dir.path());
    QVERIFY(!board.DriverStarted());
    // Ending a board that is not running is refused, both before the first start and after a
    // finish.
    QCOMPARE(board.EndParlorKit(), code(ReturnCode::NotStarted));
    QCOMPARE(board.StartParlorKit(), 0);
    QVERIFY(board.DriverStarted());
    // The new folder holds no board.ini, which leaves the board at its defaults.
    QCOMPARE(board.portCount(), BoardSettings::DefaultPorts);
    // A second start is refused and leaves the running board as it was.
    QCOMPARE(board.StartParlorKit(), code(ReturnCode::AlreadyStarted));
    QVERIFY(board.DriverStarted());
    QCOMPARE(board.EndParlorKit(), 0);
    QVERIFY(!board.DriverStarted());
    QCOMPARE(board.EndParlorKit(), code(ReturnCode::NotStarted));
    // The same board starts again after a finish. It is still started when it goes out of scope,
    // so the destructor meets a running board.
    QCOMPARE(board.StartParlorKit(), 0);
}

void TstSoftBoard::startFailures_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("rc");
    QTest::addRow("ports 0") << QByteArray("[board]\nports=0\n") << int(ReturnCode::SettingsInvalid);
    QTest::addRow("ports not a number") << QByteArray("[board]\nports=muitas\n") << int(ReturnCode::SettingsInvalid);
    QTest::addRow("ports too many") << QByteArray("[board]\nports=5000\n") << int(ReturnCode::SettingsInvalid);
    QTest::addRow("unknown backend") << QByteArray("[lines]\nbackend=isdn\n") << int(ReturnCode::SettingsInvalid);
    QTest::addRow("monitor port beyond the board") << QByteArray("[board]\nports=2\n[audio]\nmonitor_port=3\n")
                                                   << int(ReturnCode::SettingsInvalid);
    QTest::addRow("not an ini line") << QByteArray("[board]\nports\n") << int(ReturnCode::SettingsInvalid);
    // The reader of board.ini hands [local] over unjudged, so this key is refused only by the line
    // backend. The start must fail with the same code all the same.
    QTest::addRow("a key the line backend does not know")
        << QByteArray("[lines]\nbackend=local\n[local]\nlisen=1\n") << int(ReturnCode::SettingsInvalid);
    // The row that must start, for the other branch of the test.
    QTest::addRow("eight ports") << QByteArray("[board]\nports=8\n") << 0;
}

void TstSoftBoard::startFailures()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, rc);
    QTemporaryDir dir;
    SoftBoard board;
    board.LibraryPath(writeIni(dir, ini));
    QCOMPARE(int(board.StartParlorKit()), rc);
    QCOMPARE(board.DriverStarted(), rc == 0);
    if (rc != 0) {
        // The text names what is wrong; nothing is left half-started, a later start can work.
        std::int16_t c = static_cast<std::int16_t>(rc);
        LibraryTextBuffer buffer;
        board.GetReturnText(c, buffer);
        QVERIFY2(buffer.text().startsWith(QStringLiteral("Configuração da placa inválida")), qPrintable(buffer.text()));
        // Whichever part of the board reads the faulty section, the text names the file and the line.
        QVERIFY2(buffer.text().contains(QRegularExpression(QStringLiteral("/board\\.ini, linha \\d+[:,] "))),
                 qPrintable(buffer.text()));
        // Port calls after a failed start are refused just as before any start.
        QCOMPARE(board.AnswerCall(1, 100), code(ReturnCode::NotStarted));
        // Replaces the faulty file in the folder the board already points to; the same board has
        // to read it afresh at its next start.
        writeIni(dir, "[board]\nports=2\n");
        QCOMPARE(board.StartParlorKit(), 0);
        QCOMPARE(board.portCount(), 2);
    } else {
        QCOMPARE(board.portCount(), 8);
    }
}

void TstSoftBoard::defaultFolders()
{
    SoftBoard board;
    // Asked before any call of LibraryPath(), so this is the folder the board chooses by itself.
    const QString lib = board.libraryPath();
    QVERIFY(!lib.isEmpty());
    // Both sides are cleaned so that a doubled or trailing slash does not count as a difference.
    QCOMPARE(QDir::cleanPath(board.stockSigsPath()), QDir::cleanPath(QDir(lib).filePath(QStringLiteral("StockSigs"))));

    board.LibraryPath(QStringLiteral("/nao/existe/ParlorKit4"));
    QCOMPARE(board.StartParlorKit(), code(ReturnCode::LibraryFolderMissing));
    std::int16_t rc = code(ReturnCode::LibraryFolderMissing);
    LibraryTextBuffer buffer;
    board.GetReturnText(rc, buffer);
    QVERIFY(buffer.text().contains(QLatin1String("/nao/existe/ParlorKit4")));
    QVERIFY(!board.DriverStarted());
    // An empty path does not bring back the default folder: the start is refused as for a missing
    // one.
    board.LibraryPath(QString());
    QCOMPARE(board.StartParlorKit(), code(ReturnCode::LibraryFolderMissing));
}

// The shipped folder's board.ini gives way to the user's own; a folder chosen by hand keeps
// its own file.
void TstSoftBoard::usersOwnSettings()
{
    const QString own = BoardSettings::userFile();
    // mkpath() also makes missing parents and succeeds if the folder is already there.
    QVERIFY(QDir().mkpath(QFileInfo(own).path()));
    const auto write = [&own](const QByteArray &text) {
        QFile f(own);
        // True only if the file opened and took every byte, so a start is not tried on a file cut
        // short.
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    QVERIFY(write("[board]\nports=2\n[lines]\nbackend=local\n"));
    {
        // No folder is set here, so the user's file counts and gives 2 ports.
        SoftBoard board;
        QCOMPARE(board.StartParlorKit(), 0);
        QCOMPARE(board.portCount(), 2);
        QCOMPARE(board.EndParlorKit(), 0);

        QTemporaryDir dir;
        // The user's file with 2 ports is still in place, yet the board must come up with the 3 of
        // the chosen folder.
        board.LibraryPath(writeIni(dir, "[board]\nports=3\n"));
        QCOMPARE(board.StartParlorKit(), 0);
        QCOMPARE(board.portCount(), 3);
        QCOMPARE(board.EndParlorKit(), 0);
    }
    QVERIFY(write("[board]\nports=muitas\n"));
    {
        SoftBoard board;
        std::int16_t rc = board.StartParlorKit();
        QCOMPARE(rc, code(ReturnCode::SettingsInvalid));
        LibraryTextBuffer buffer;
        board.GetReturnText(rc, buffer);
        // The reason has to name the file that was really read, here the user's own, and the line
        // in it.
        QVERIFY2(buffer.text().contains(own + QStringLiteral(", linha 2")), qPrintable(buffer.text()));
    }
    // Left behind, the file would be read by the next board started from the default folder.
    QVERIFY(QFile::remove(own));
}

void TstSoftBoard::portsAndHook_data()
{
    // A stands for AnswerCall and H for HangUp, so A1=6 answers port 1 and expects code 6. The
    // port and state columns are compared after the last step.
    QTest::addColumn<QString>("steps");   // op:port=expected code
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("state");
    QTest::addRow("answer") << "A1=0" << 1 << int(LineState::OffHook);
    // Answering a port that is off hook is refused and leaves it off hook.
    QTest::addRow("answer twice") << "A1=0 A1=6" << 1 << int(LineState::OffHook);
    QTest::addRow("answer, hang up") << "A2=0 H2=0" << 2 << int(LineState::OnHook);
    QTest::addRow("hang up on hook") << "H3=7" << 3 << int(LineState::OnHook);
    QTest::addRow("port 0") << "A0=3 H0=3" << 1 << int(LineState::OnHook);
    QTest::addRow("negative port") << "A-1=3" << 1 << int(LineState::OnHook);
    // The board has its default of 4 ports, so 5 is the first number beyond it; the refused calls
    // must leave port 4 alone.
    QTest::addRow("beyond the board") << "A5=3 H5=3" << 4 << int(LineState::OnHook);
    QTest::addRow("last port") << "A4=0" << 4 << int(LineState::OffHook);
}

void TstSoftBoard::portsAndHook()
{
    QFETCH(QString, steps);
    QFETCH(int, port);
    QTemporaryDir dir;
    SoftBoard board;
    board.LibraryPath(dir.path());
    // Without a start even an existing port is refused, and with the code for that rather than one
    // for the port.
    QCOMPARE(board.AnswerCall(1, 100), code(ReturnCode::NotStarted));
    QCOMPARE(board.HangUp(1), code(ReturnCode::NotStarted));
    QCOMPARE(board.StartParlorKit(), 0);
    for (const QString &step : steps.split(QLatin1Char(' '))) {
        // The port is the text between the letter and the "=". In A-1=3 the "=" is at index 3, so
        // mid(1, 2) gives -1 and the expected code is the 3 after it.
        const auto p = static_cast<std::int16_t>(step.mid(1, step.indexOf(QLatin1Char('=')) - 1).toInt());
        const int expected = step.mid(step.indexOf(QLatin1Char('=')) + 1).toInt();
        const int got = step[0] == QLatin1Char('A') ? board.AnswerCall(p, 100) : board.HangUp(p);
        QCOMPARE(got, expected);
    }
    // QTEST compares with the state column of the current row.
    QTEST(int(board.lineState(static_cast<std::int16_t>(port))), "state");
}

void TstSoftBoard::answerSettleTime()
{
    QTemporaryDir dir;
    SoftBoard board;
    board.LibraryPath(dir.path());
    board.StartParlorKit();
    // A settle time out of range is refused before the port is touched: after -1 and 10001 it is
    // still on hook. 0 is accepted.
    QCOMPARE(board.AnswerCall(1, -1), code(ReturnCode::InvalidArgument));
    QCOMPARE(board.AnswerCall(1, 10'001), code(ReturnCode::InvalidArgument));
    QCOMPARE(board.lineState(1), LineState::OnHook);
    QCOMPARE(board.AnswerCall(1, 0), 0);
}

void TstSoftBoard::ringsAtTheCadenceUntilAnswered()
{
    constexpr auto on = 20ms, off = 80ms;
    constexpr int kRings = 6;
    QTemporaryDir dir;
    SoftBoard board(SoftBoard::Cadence{on, off});
    board.LibraryPath(dir.path());
    board.StartParlorKit();
    QSignalSpy rings(&board, &TelephonyControl::OnRing);
    std::vector<std::chrono::steady_clock::time_point> heard;
    // With this as the context the lambda runs in the test's own thread, so heard is written and
    // read by one thread and needs no lock.
    connect(&board, &TelephonyControl::OnRing, this, [&heard] { heard.push_back(std::chrono::steady_clock::now()); });
    // Taken before the call, so it cannot lie after the first ring; the lower bounds checked below
    // depend on that.
    const auto offered = std::chrono::steady_clock::now();
    QVERIFY(board.lineSide().offerCall(2));
    QVERIFY(!board.lineSide().offerCall(2));   // already ringing
    QCOMPARE(board.lineState(2), LineState::Ringing);
    // The macro runs the event loop while it waits and gives up after 5 seconds by default, far
    // more than six rings at 100 ms need.
    QTRY_VERIFY(rings.count() >= kRings);
    QCOMPARE(board.AnswerCall(2, 100), 0);
    // Ring n starts n cadences after the first, which comes at the offer or after it, and is
    // heard at its start or later: whatever the load, it is never heard before the offer plus
    // n cadences. A board ringing at its on or off time alone is heard too soon. How late a
    // ring may be heard is not bounded: a loaded machine delays the delivery, not the board.
    for (int n = 1; n < kRings; ++n) {
        // Ring 5, the last one checked, must not be heard sooner than 500 ms after the offer.
        const auto since = std::chrono::duration_cast<std::chrono::microseconds>(heard[std::size_t(n)] - offered);
        QVERIFY2(since >= n * (on + off), qPrintable(QStringLiteral("ring %1 heard %2 ms after the offer, before %3 ms")
                                                         .arg(n).arg(double(since.count()) / 1000.0)
                                                         .arg(n * (on + off).count())));
    }
    // A ring raised before the answer may still be on its way to this thread; after it, none
    // in 250 ms, two cadences and a half, in each of which a port still ringing rings again.
    QTest::qWait(50);
    const auto after = rings.count();
    QTest::qWait(250);
    QCOMPARE(rings.count(), after);
    // Each entry of the spy is the argument list of one signal; the port comes first, and only
    // port 2 was called.
    for (const auto &args : rings)
        QCOMPARE(args.at(0).value<qint16>(), qint16(2));
    QVERIFY(!board.lineSide().offerCall(2));   // off hook: no call offered
    QVERIFY(!board.lineSide().offerCall(9));   // no such port
}

void TstSoftBoard::callerGivesUp()
{
    QTemporaryDir dir;
    SoftBoard board(SoftBoard::Cadence{10ms, 30ms});
    board.LibraryPath(dir.path());
    board.StartParlorKit();
    QSignalSpy rings(&board, &TelephonyControl::OnRing);
    QSignalSpy values(&board, &TelephonyControl::OnPortValue);
    // The caller gives up after 2 rings: that raises one port value and puts the port back on hook
    // without any call by the program.
    QVERIFY(board.lineSide().offerCall(1, 2));
    QTRY_COMPARE(values.count(), 1);
    QCOMPARE(rings.count(), 2);
    QCOMPARE(values.at(0).at(1).value<qint16>(), PortReport::CallerGaveUp);
    QCOMPARE(board.lineState(1), LineState::OnHook);

    // No number of rings is given this time; abandonCall() ends the call. Port 1 left the count at
    // 2, so a count of 3 means that port 3 has rung.
    QVERIFY(board.lineSide().offerCall(3));
    QTRY_VERIFY(rings.count() >= 3);
    QVERIFY(board.lineSide().abandonCall(3));
    QTRY_COMPARE(values.count(), 2);
    QCOMPARE(values.at(1).at(0).value<qint16>(), qint16(3));
    QCOMPARE(board.lineState(3), LineState::OnHook);
}

void TstSoftBoard::keysAndFarEndReports()
{
    QTemporaryDir dir;
    SoftBoard board;
    board.LibraryPath(dir.path());
    board.StartParlorKit();
    QSignalSpy values(&board, &TelephonyControl::OnPortValue);
    QVERIFY(!board.lineSide().pressKey(1, '5'));   // on hook: nobody to press it
    board.AnswerCall(1, 100);
    for (char key : {'0', '9', '*', '#', 'A', 'd'})
        QVERIFY(board.lineSide().pressKey(1, key));
    QVERIFY(!board.lineSide().pressKey(1, 'x'));
    QVERIFY(board.lineSide().farEndHangUp(1));
    // Six keys and the hang-up make 7; the refused presses, on hook and of x, must add nothing.
    QTRY_COMPARE(values.count(), 7);
    QList<int> got;
    for (const auto &args : values)
        got << args.at(1).value<qint16>();
    // 0 and 9 report themselves, * is 10, # is 11, A is 12, and the small d gives 15. 100 comes
    // from the far end's hang-up.
    QCOMPARE(got, QList<int>({0, 9, 10, 11, 12, 15, 100}));
    // The far end's hang-up is only reported; the port stays off hook until the program hangs up.
    QCOMPARE(board.lineState(1), LineState::OffHook);
}

void TstSoftBoard::eventsFromTheBoardThreadArriveInOrder()
{
    QTemporaryDir dir;
    SoftBoard board;
    board.LibraryPath(dir.path());
    board.StartParlorKit();
    QList<int> got;
    Qt::HANDLE receivedOn = nullptr;
    // The context object belongs to this thread, so values raised on the other one are queued and
    // got is filled here without a lock.
    connect(&board, &TelephonyControl::OnPortValue, this, [&](qint16, qint16 value) {
        got << value;
        receivedOn = QThread::currentThreadId();
    });
    constexpr int kEvents = 5000;
    std::thread line([&board] {
        // The 5000 values are all different and fit in 16 bits, so a lost, doubled or swapped
        // event shows up in the comparison.
        for (int i = 0; i < kEvents; ++i)
            board.raisePortValue(1, static_cast<std::int16_t>(i % 30000));
    });
    // This thread is blocked here and takes in no event, so the whole run waits in the queue until
    // the loop below is entered.
    line.join();
    QTRY_COMPARE(got.size(), kEvents);
    for (int i = 0; i < kEvents; ++i)
        QCOMPARE(got[i], i % 30000);
    QCOMPARE(receivedOn, QThread::currentThreadId());
}

void TstSoftBoard::finishStopsRinging()
{
    QTemporaryDir dir;
    SoftBoard board(SoftBoard::Cadence{10ms, 20ms});
    board.LibraryPath(dir.path());
    board.StartParlorKit();
    QSignalSpy rings(&board, &TelephonyControl::OnRing);
    // Port 2 is off hook and port 1 ringing when the board is finished, so the next start has two
    // states to clear.
    board.AnswerCall(2, 0);
    board.lineSide().offerCall(1);
    QTRY_VERIFY(rings.count() >= 1);
    QCOMPARE(board.EndParlorKit(), 0);
    // A ring raised before the finish may still be on its way; after it, none in 150 ms, five
    // cadences, in each of which a port still ringing rings again.
    QTest::qWait(100);
    const auto after = rings.count();
    QTest::qWait(150);
    QCOMPARE(rings.count(), after);
    // The ports must begin anew: neither the call nor the answer from before the finish may carry
    // over.
    QCOMPARE(board.StartParlorKit(), 0);
    QCOMPARE(board.lineState(1), LineState::OnHook);
    QCOMPARE(board.lineState(2), LineState::OnHook);
}

// The board leaves the process's limit alone; the program raises it with the board's call.
void TstSoftBoard::descriptorLimitIsRaisedByTheProgram()
{
    rlimit limit{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // With a hard limit of 256 or less, lowering the soft limit to 256 would leave nothing to
    // raise afterwards.
    if (limit.rlim_max <= 256)
        QSKIP("the system's hard limit on open files is too low to lower and raise again");
    // Only the soft limit is lowered. A process may raise it again up to the hard limit without
    // privileges, so the hard one has to stay as it is.
    limit.rlim_cur = 256;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &limit), 0);
    {
        SoftBoard board;
        QTemporaryDir dir;
        board.LibraryPath(dir.path());
        QCOMPARE(board.StartParlorKit(), 0);
        // Read afresh from the system after the start, since limit still holds the value set
        // above.
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
        QCOMPARE(limit.rlim_cur, rlim_t(256));
    }
    QVERIFY(SoftBoard::raiseDescriptorLimit());
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The limit has to reach the hard limit itself; any smaller gain over 256 is not enough.
    QCOMPARE(limit.rlim_cur, limit.rlim_max);
}

FXO_TEST_GUILESS_MAIN(TstSoftBoard)
#include "tst_softboard.moc"
