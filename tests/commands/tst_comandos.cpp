/*
 * Presses the buttons of Comandos against a fake view and a recording control, then compares what
 * the control was asked with what the view was told. A case builds a fresh Fixture, sets fields,
 * return codes or the started flag, and calls a handler directly. The lists are usually compared
 * whole, so an extra call or log line fails the test just as a missing one does. Expected log
 * lines read GravaLog|port|text, with 0 as the port where a message is not tied to a valid one.
 */
#include "Comandos.h"
#include "FakeView.h"
#include "RecordingControl.h"
#include "TestHome.h"

#include <QTest>

// Qt Test finds the private slots through the meta-object and runs them; a slot named like another
// plus _data supplies the rows for that other one.
class TstComandos : public QObject
{
    Q_OBJECT

    struct Fixture {
        // The order of these members matters: they are built from top to bottom, and commands is
        // given view and control, so both must exist before it and be destroyed after it.
        FakeView view;
        RecordingControl control;
        Comandos commands{view, control, QStringLiteral("/lib")};
    };

private slots:
    void startSucceeds();
    void startFails();
    void finishOutcomes_data();
    void finishOutcomes();
    void buttonStates_data();
    void buttonStates();
    void closeFinishesOnlyAStartedLibrary_data();
    void closeFinishesOnlyAStartedLibrary();
    void lineCommands_data();
    void lineCommands();
    void invalidPortCallsNothing_data();
    void invalidPortCallsNothing();
    void events();
    void versionReport_data();
    void versionReport();
    void speakRefusesWhileNotStarted();
    void speakCommands_data();
    void speakCommands();
    void speakFiles();
    void playAll();
    void playAllRefusesAnEmptyField_data();
    void playAllRefusesAnEmptyField();
    void readMe();
};

void TstComandos::startSucceeds()
{
    Fixture f;
    f.view.enabled[Button::cmdIniciaParlorKit] = true;
    f.view.fields[Field::txtStockSigsPath] = QStringLiteral("/outra pasta/StockSigs");
    f.commands.cmdIniciaParlorKit_Click();
    // The order is part of the check: the library folder is set before StartParlorKit, and
    // StockSigsPath follows only once the start has worked.
    QCOMPARE(f.control.calls,
             QStringList({"LibraryPath(/lib)", "StartParlorKit", "StockSigsPath(/outra pasta/StockSigs)"}));
    // The return code goes to MostraRetorno even on success, ahead of the log line.
    QCOMPARE(f.view.log,
             QStringList({"MostraRetorno|0|0|StartParlorKit - ", "GravaLog|1|Parlorkit iniciada com sucesso"}));
    QCOMPARE(f.view.enabled[Button::cmdIniciaParlorKit], false);
    QCOMPARE(f.view.enabled[Button::cmdFinalizaParlorKit], true);
}

void TstComandos::startFails()
{
    Fixture f;
    // With code 4 the handler stops after StartParlorKit: StockSigsPath is not called and both
    // buttons stay enabled, so the start can be tried again.
    f.control.results[QStringLiteral("StartParlorKit")] = 4;
    // Port 0 is a readable port, so the log line is tagged 0; in startSucceeds, where the field is
    // left alone, the tag is 1.
    f.view.fields[Field::txtPorta] = QStringLiteral("0");
    f.commands.cmdIniciaParlorKit_Click();
    QCOMPARE(f.control.calls, QStringList({"LibraryPath(/lib)", "StartParlorKit"}));
    QCOMPARE(f.view.log,
             QStringList({"MostraRetorno|0|4|StartParlorKit - ", "GravaLog|0|Erro ao iniciar a ParlorKit"}));
    QCOMPARE(f.view.enabled[Button::cmdIniciaParlorKit], true);
    QCOMPARE(f.view.enabled[Button::cmdFinalizaParlorKit], true);
}

void TstComandos::finishOutcomes_data()
{
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("line");
    QTest::addRow("success, port 2") << 0 << "2" << "GravaLog|2|Parlorkit finalizada com sucesso";
    QTest::addRow("failure, port 1") << 1 << "1" << "GravaLog|1|Erro ao finalizar a Parlorkit";
    // A port that cannot be read does not block finishing, unlike answering or hanging up; the
    // line just gets tag 0.
    QTest::addRow("invalid port field tags nothing") << 0 << "abc" << "GravaLog|0|Parlorkit finalizada com sucesso";
}

void TstComandos::finishOutcomes()
{
    QFETCH(int, rc);
    QFETCH(QString, port);
    QFETCH(QString, line);
    Fixture f;
    f.control.results[QStringLiteral("EndParlorKit")] = static_cast<std::int16_t>(rc);
    f.view.fields[Field::txtPorta] = port;
    f.commands.cmdFinalizaParlorKit_Click();
    QCOMPARE(f.control.calls, QStringList({"EndParlorKit"}));   // never asks DriverStarted
    QCOMPARE(f.view.log, QStringList({line}));
    // The finish button goes off only on success, so after code 1 the user can press it again.
    QCOMPARE(f.view.enabled[Button::cmdFinalizaParlorKit], rc != 0);
    QCOMPARE(f.view.enabled[Button::cmdIniciaParlorKit], true);
}

void TstComandos::buttonStates_data()
{
    // Steps: S start, F finish; a digit after the letter is its return code.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("startEnabled");
    QTest::addColumn<bool>("finishEnabled");
    QTest::addRow("initial") << "" << true << true;
    QTest::addRow("started") << "S0" << false << true;
    QTest::addRow("finished") << "S0 F0" << true << false;
    // Finishing needs no start before it, and its success still turns the finish button off.
    QTest::addRow("finish first") << "F0" << true << false;
    QTest::addRow("failed start keeps initial") << "S4" << true << true;
    QTest::addRow("failed finish keeps started") << "S0 F1" << false << true;
    // S0 turns start off and finish on, F0 reverses both, and the failed S4 changes neither, which
    // leaves start on and finish off.
    QTest::addRow("failed start keeps finished") << "S0 F0 S4" << true << false;
    QTest::addRow("restart") << "S0 F0 S0" << false << true;
}

void TstComandos::buttonStates()
{
    QFETCH(QString, steps);
    Fixture f;
    // SkipEmptyParts makes the empty string of the initial row yield no steps; otherwise it would
    // yield one empty step, and step[0] would be out of range.
    for (const QString &step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // "S4" gives 4. The code is set right before each click, so the same operation can succeed
        // in one step and fail in a later one.
        const auto rc = static_cast<std::int16_t>(step.mid(1).toInt());
        if (step[0] == QLatin1Char('S')) {
            f.control.results[QStringLiteral("StartParlorKit")] = rc;
            f.commands.cmdIniciaParlorKit_Click();
        } else {
            f.control.results[QStringLiteral("EndParlorKit")] = rc;
            f.commands.cmdFinalizaParlorKit_Click();
        }
    }
    QTEST(f.view.enabled[Button::cmdIniciaParlorKit], "startEnabled");
    QTEST(f.view.enabled[Button::cmdFinalizaParlorKit], "finishEnabled");
}

void TstComandos::closeFinishesOnlyAStartedLibrary_data()
{
    QTest::addColumn<bool>("started");
    QTest::addColumn<QStringList>("calls");
    QTest::addRow("started") << true << QStringList{"DriverStarted", "EndParlorKit"};
    QTest::addRow("not started") << false << QStringList{"DriverStarted"};
}

void TstComandos::closeFinishesOnlyAStartedLibrary()
{
    QFETCH(bool, started);
    Fixture f;
    // Set directly and not through StartParlorKit, so calls holds only what closing the form does.
    f.control.started = started;
    f.control.results[QStringLiteral("EndParlorKit")] = 7;   // ignored
    f.commands.Form_QueryUnload();
    QTEST(f.control.calls, "calls");
    // Even a finish that answers 7 leaves no log line while the form closes.
    QVERIFY(f.view.log.isEmpty());
}

void TstComandos::lineCommands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("line");
    // The answer handler passes 100 as the settle argument whatever the port.
    QTest::addRow("answer") << "answer" << "1" << 0 << "AnswerCall(1|100)" << "GravaLog|1|Atendeu com sucesso";
    QTest::addRow("answer fails") << "answer" << "3" << 1 << "AnswerCall(3|100)" << "GravaLog|3|Erro ao atender";
    // Ports 0 and -2 fit in 16 bits, so they are passed on and the control's code 3 decides the
    // outcome; the handler does not refuse them itself.
    QTest::addRow("answer port 0") << "answer" << "0" << 3 << "AnswerCall(0|100)" << "GravaLog|0|Erro ao atender";
    QTest::addRow("answer negative port") << "answer"
                                          << "-2" << 3 << "AnswerCall(-2|100)"
                                          << "GravaLog|-2|Erro ao atender";
    // Blanks around the number are dropped, so " 2 " is port 2.
    QTest::addRow("hang up") << "hangup" << " 2 " << 0 << "HangUp(2)" << "GravaLog|2|Desligou com sucesso";
    // The comma is read as a decimal separator and 1,5 is rounded to port 2, in the call and in
    // the log tag alike.
    QTest::addRow("hang up fails") << "hangup" << "1,5" << 1 << "HangUp(2)" << "GravaLog|2|Erro ao desligar";
}

void TstComandos::lineCommands()
{
    QFETCH(QString, command);
    QFETCH(QString, port);
    QFETCH(int, rc);
    QFETCH(QString, call);
    QFETCH(QString, line);
    Fixture f;
    f.view.fields[Field::txtPorta] = port;
    f.control.results[command == "answer" ? QStringLiteral("AnswerCall") : QStringLiteral("HangUp")] =
        static_cast<std::int16_t>(rc);
    command == "answer" ? f.commands.cmdAtender_Click() : f.commands.cmdDesligar_Click();
    QCOMPARE(f.control.calls, QStringList({call}));   // no DriverStarted first
    QCOMPARE(f.view.log, QStringList({line}));
}

void TstComandos::invalidPortCallsNothing_data()
{
    QTest::addColumn<QString>("port");
    QTest::addRow("empty") << "";
    QTest::addRow("spaces") << "   ";
    QTest::addRow("letters") << "abc";
    // 32768 and -32769 are the first values outside the 16-bit range of a port. Without a range
    // check, a plain cast would turn 32768 into -32768 and the call would go out.
    QTest::addRow("above 32767") << "32768";
    QTest::addRow("below -32768") << "-32769";
}

void TstComandos::invalidPortCallsNothing()
{
    QFETCH(QString, port);
    using Handler = void (Comandos::*)();
    // Mixes the cardinal command, which asks DriverStarted first, with three that do not, because
    // the port check has to hold on both paths.
    const Handler handlers[] = {&Comandos::cmdAtender_Click, &Comandos::cmdDesligar_Click,
                                &Comandos::cmdFalaArquivos_Click, &Comandos::cmdFalaCardinal_Click};
    for (Handler h : handlers) {
        Fixture f;
        // Needed for cmdFalaCardinal_Click, which would otherwise stop at the warning about the
        // driver before it looked at the port.
        f.control.started = true;
        f.view.fields[Field::txtPorta] = port;
        (f.commands.*h)();
        // The whole call list cannot be compared here, since the cardinal command leaves a
        // DriverStarted in it. The prefix "Play" covers the list calls and the single-value ones.
        QCOMPARE(f.control.named(QStringLiteral("Play")), QStringList());
        QCOMPARE(f.control.named(QStringLiteral("AnswerCall")) + f.control.named(QStringLiteral("HangUp")),
                 QStringList());
        QCOMPARE(f.view.log, QStringList({"GravaLog|0|ATENÇÃO: Porta inválida"}));
    }
}

void TstComandos::events()
{
    Fixture f;
    // The handlers are called directly and not through the control's ring(), so this checks the
    // logging and not the signal connections. Ports 0 and -1 are logged as they come, without the
    // port check of the buttons.
    f.commands.pkit4_OnRing(2);
    f.commands.pkit4_OnRing(0);
    f.commands.pkit4_OnRing(-1);
    // The value alone is the text, so value 3 on port 2 logs as GravaLog|2|3.
    f.commands.pkit4_OnPortValue(2, 3);
    f.commands.pkit4_OnPortValue(1, -1);
    f.commands.pkit4_OnPortValue(0, 100);
    QCOMPARE(f.view.log, QStringList({"GravaLog|2|Ring...", "GravaLog|0|Ring...", "GravaLog|-1|Ring...",
                                      "GravaLog|2|3", "GravaLog|1|-1", "GravaLog|0|100"}));
    QVERIFY(f.control.calls.isEmpty());
}

void TstComandos::versionReport_data()
{
    QTest::addColumn<int>("rc0");
    QTest::addColumn<QByteArray>("bytes0");
    QTest::addColumn<int>("rc1");
    QTest::addColumn<QByteArray>("bytes1");
    QTest::addColumn<QStringList>("log");
    const QByteArray full(256, 'v');
    // The length is given because a QByteArray made from a plain literal stops at the first zero;
    // 4 keeps the three characters of 1.2 and the terminator.
    QTest::addRow("both") << 0 << QByteArray("1.2\0", 4) << 0 << QByteArray("3.4\0", 4)
                          << QStringList{"GravaLog|0|Versão DLL -> 1.2", "GravaLog|0|Versão OCX -> 3.4"};
    // The failing call still writes "x", which must not reach the log: the code decides, not the
    // buffer.
    QTest::addRow("dll fails, ocx still asked")
        << 5 << QByteArray("x\0", 2) << 0 << QByteArray("3.4\0", 4)
        << QStringList{"GravaLog|0|Versão DLL -> Falha", "GravaLog|0|Versão OCX -> 3.4"};
    // Success is exactly 0, so -1 fails just as 5 does; a test for codes above 0 would miss it.
    QTest::addRow("negative code fails") << 0 << QByteArray("1.2\0", 4) << -1 << QByteArray()
                                         << QStringList{"GravaLog|0|Versão DLL -> 1.2",
                                                        "GravaLog|0|Versão OCX -> Falha"};
    // Without a terminator the text runs to the end of the buffer, so 256 bytes must give 256
    // characters and no more.
    QTest::addRow("256 bytes without zero") << 0 << full << 0 << QByteArray("3.4\0", 4)
                                            << QStringList{"GravaLog|0|Versão DLL -> " + QString(256, 'v'),
                                                           "GravaLog|0|Versão OCX -> 3.4"};
    // Code 0 with an untouched buffer gives an empty version, so the buffer has to be zeroed
    // before the first call.
    QTest::addRow("nothing written") << 0 << QByteArray() << 0 << QByteArray()
                                     << QStringList{"GravaLog|0|Versão DLL -> ", "GravaLog|0|Versão OCX -> "};
    // The second call succeeds without writing, so the 1.2 left by the first is read again. This
    // fixes the rule that both calls share one buffer; clearing it in between would break this
    // row.
    QTest::addRow("buffer not cleared between the calls") << 0 << QByteArray("1.2\0", 4) << 0 << QByteArray()
        << QStringList{"GravaLog|0|Versão DLL -> 1.2", "GravaLog|0|Versão OCX -> 1.2"};
    // The bytes are read as Windows-1252: 0xE3 is ã and 0x80 is €. Latin-1 would agree on the
    // first but make the second a control character.
    QTest::addRow("ansi bytes") << 0 << QByteArray("vers\xe3o\0", 6) << 0 << QByteArray("\x80\0", 2)
                                << QStringList{"GravaLog|0|Versão DLL -> versão", "GravaLog|0|Versão OCX -> €"};
}

void TstComandos::versionReport()
{
    QFETCH(int, rc0);
    QFETCH(QByteArray, bytes0);
    QFETCH(int, rc1);
    QFETCH(QByteArray, bytes1);
    Fixture f;
    f.control.versionResults[0] = static_cast<std::int16_t>(rc0);
    f.control.versionResults[1] = static_cast<std::int16_t>(rc1);
    // An empty column leaves the kind without an entry, so the control writes nothing into the
    // buffer for it.
    if (!bytes0.isEmpty())
        f.control.versionBytes[0] = bytes0;
    if (!bytes1.isEmpty())
        f.control.versionBytes[1] = bytes1;
    f.commands.Form_Load();
    // Kind 0, the DLL, is asked first, and kind 1, the OCX, is asked whatever the first one
    // answered.
    QCOMPARE(f.control.calls, QStringList({"GetVersion(0)", "GetVersion(1)"}));
    QTEST(f.view.log, "log");
}

void TstComandos::speakRefusesWhileNotStarted()
{
    using Handler = void (Comandos::*)();
    for (Handler h : {&Comandos::cmdFalaDinheiro_Click, &Comandos::cmdFalaHora_Click, &Comandos::cmdFalaData_Click,
                      &Comandos::cmdFalaNumero_Click, &Comandos::cmdFalaCardinal_Click}) {
        // The empty value fixes the order of the checks: the warning about the driver wins over
        // the one about having nothing to play.
        for (const QString &value : {QStringLiteral("1234"), QString()}) {
            Fixture f;
            f.view.fields[Field::txtValor] = value;
            // The port is valid and yet the warning is tagged 0, which shows that the driver check
            // does not use the port field.
            f.view.fields[Field::txtPorta] = QStringLiteral("3");
            (f.commands.*h)();
            QCOMPARE(f.control.calls, QStringList({"DriverStarted"}));
            QCOMPARE(f.view.log, QStringList({"GravaLog|0|ATENÇÃO: O Driver não está inicializado"}));
        }
    }
}

void TstComandos::speakCommands_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("log");
    const QStringList none;
    // Code 0 leaves no log line at all, so an empty log is what success looks like for these
    // buttons.
    QTest::addRow("money ok is silent") << "dinheiro" << "1" << "1234,56" << 0
        << QStringList{"DriverStarted", "PlayCurrency(1|1234,56|#|0)"} << none;
    // The value goes out as typed: "x" is not refused by the handler, and the control's code 20 is
    // what makes it an error. The same holds for 25:00 in the next row.
    QTest::addRow("money fails") << "dinheiro"
                                 << "2"
                                 << "x" << 20 << QStringList{"DriverStarted", "PlayCurrency(2|x|#|0)"}
                                 << QStringList{"GravaLog|2|Erro ao executar PlayCurrency"};
    QTest::addRow("time fails") << "hora" << "1" << "25:00" << 21
        << QStringList{"DriverStarted", "PlayTime(1|25:00|#|0)"} << QStringList{"GravaLog|1|Erro ao executar PlayTime"};
    // The format is fixed at d/m/y here, whereas playing the whole list takes it from the option
    // chosen in the view.
    QTest::addRow("date always d/m/y") << "data"
                                       << "1"
                                       << "12/12/2000" << 22
                                       << QStringList{"DriverStarted", "PlayDate(1|12/12/2000|d/m/y|#|0)"}
                                       << QStringList{"GravaLog|1|Erro ao executar PlayDate"};
    // The blank before "Erro" is part of the expected text. The last argument is 500 for number
    // and cardinal, but 0 for money, time and date.
    QTest::addRow("number error keeps its space")
        << "numero"
        << "1"
        << "1234" << 23 << QStringList{"DriverStarted", "PlayNumber(1|1234|#|500)"}
        << QStringList{"GravaLog|1| Erro ao executar PlayNumber"};
    QTest::addRow("cardinal fails on port 0")
        << "cardinal"
        << "0"
        << "1234" << 3 << QStringList{"DriverStarted", "PlayCardinal(0|1234|#|500)"}
        << QStringList{"GravaLog|0|Erro ao executar PlayCardinal"};
    // Blanks count as input and reach the control untrimmed, although the port field does have its
    // blanks dropped.
    QTest::addRow("spaces are a value") << "cardinal" << "1" << "   " << 0
        << QStringList{"DriverStarted", "PlayCardinal(1|   |#|500)"} << none;
    // Refused after DriverStarted but before any Play call. The warning carries the port from the
    // field, unlike the one about the driver, which is tagged 0.
    QTest::addRow("empty value") << "numero" << "2" << "" << 0
        << QStringList{"DriverStarted"} << QStringList{"GravaLog|2|ATENÇÃO: Você não informou nada a ser reproduzido"};
    QTest::addRow("empty value port 0") << "dinheiro" << "0" << "" << 0
        << QStringList{"DriverStarted"} << QStringList{"GravaLog|0|ATENÇÃO: Você não informou nada a ser reproduzido"};
}

void TstComandos::speakCommands()
{
    QFETCH(QString, button);
    QFETCH(QString, port);
    QFETCH(QString, value);
    QFETCH(int, rc);
    Fixture f;
    f.control.started = true;
    f.view.fields[Field::txtPorta] = port;
    f.view.fields[Field::txtValor] = value;
    // All five operations get the row's code, so the row needs no operation name; the calls column
    // shows whether the right one was used.
    for (const char *op : {"PlayCurrency", "PlayTime", "PlayDate", "PlayNumber", "PlayCardinal"})
        f.control.results[QLatin1String(op)] = static_cast<std::int16_t>(rc);
    // The rows name a button by these keys. For an unknown name value() returns a null member
    // pointer, and calling that is undefined, so a new row needs a matching key here.
    const QHash<QString, void (Comandos::*)()> buttons{
        {"dinheiro", &Comandos::cmdFalaDinheiro_Click}, {"hora", &Comandos::cmdFalaHora_Click},
        {"data", &Comandos::cmdFalaData_Click},         {"numero", &Comandos::cmdFalaNumero_Click},
        {"cardinal", &Comandos::cmdFalaCardinal_Click},
    };
    (f.commands.*buttons.value(button))();
    QTEST(f.control.calls, "calls");
    QTEST(f.view.log, "log");
}

void TstComandos::speakFiles()
{
    for (bool started : {false, true}) {
        Fixture f;
        // One expected list serves both passes: this command neither asks DriverStarted nor
        // changes its calls when the library is not started.
        f.control.started = started;
        f.commands.cmdFalaArquivos_Click();
        QStringList expected{"PlayListClear(1)"};
        // The format argument is empty, hence the two bars before the final 0.
        for (int i = 1; i <= 5; ++i)
            expected << QStringLiteral("PlayListAdd(1|0|/opt/fxo console/bin/%1.wav||0)").arg(i);
        expected << "PlayListPlay(1|)";
        QCOMPARE(f.control.calls, expected);
        QVERIFY(f.view.log.isEmpty());
    }
}

void TstComandos::playAll()
{
    Fixture f;
    // The file is the field that starts out empty, so it has to be filled for the command to go
    // ahead; the other values expected below are the fixture's initial ones.
    f.view.fields[Field::txtArquivo] = QStringLiteral("/tmp/a.wav");
    f.view.dateOption = QStringLiteral("m/d");
    f.control.results[QStringLiteral("PlayListAdd")] = 22;   // results are ignored
    f.commands.cmdReproduzir_Click();
    // The list follows the order of types 1, 2, 4, 3, 5 and 0, not their numeric order. Only the
    // date entry, type 2, carries a format, here m/d from the view. The play call still comes last
    // although the adds answer 22.
    QCOMPARE(f.control.calls, QStringList({
        "PlayListClear(1)",
        "PlayListAdd(1|1|12,34||0)",
        "PlayListAdd(1|2|12/12/2000|m/d|0)",
        "PlayListAdd(1|4|1234||0)",
        "PlayListAdd(1|3|12:34||0)",
        "PlayListAdd(1|5|1234||0)",
        "PlayListAdd(1|0|/tmp/a.wav||0)",
        "PlayListPlay(1|)",
    }));
    QVERIFY(f.view.log.isEmpty());
    QVERIFY(f.view.messages.isEmpty());
}

void TstComandos::playAllRefusesAnEmptyField_data()
{
    QTest::addColumn<int>("field");
    QTest::addRow("file (initial state)") << int(Field::txtArquivo);
    QTest::addRow("number") << int(Field::txtNumero);
    QTest::addRow("time") << int(Field::txtHora);
    QTest::addRow("cardinal") << int(Field::txtCardinal);
    QTest::addRow("date") << int(Field::txtData);
    QTest::addRow("money") << int(Field::txtValorMonetario);
}

void TstComandos::playAllRefusesAnEmptyField()
{
    QFETCH(int, field);
    Fixture f;
    // Filled first so that in the other rows the cleared field is the only gap; in the file row
    // the next line empties it again.
    f.view.fields[Field::txtArquivo] = QStringLiteral("/tmp/a.wav");
    f.view.fields[static_cast<Field>(field)] = QString();
    f.commands.cmdReproduzir_Click();
    // Not even PlayListClear has been called, so a refusal leaves the port's current list alone.
    // The user is told through a message, not the log.
    QVERIFY(f.control.calls.isEmpty());
    QCOMPARE(f.view.messages, QStringList({"É preciso preencher todos os campos..."}));
    QVERIFY(f.view.log.isEmpty());
}

void TstComandos::readMe()
{
    Fixture f;
    f.commands.cmdLeiaMe_Click();
    QCOMPARE(f.view.editorPaths, QStringList({"/opt/fxo console/bin/Leiame.txt"}));
    QVERIFY(f.view.log.isEmpty());
    // The first click logged nothing, so the log compared below holds the second click's line
    // alone: a fixed beginning followed by the view's own reason.
    f.view.editorFailure = QStringLiteral("nenhum editor de texto pôde ser iniciado");
    f.commands.cmdLeiaMe_Click();
    QCOMPARE(f.view.log, QStringList({"GravaLog|0|Erro ao abrir o Leia Me: nenhum editor de texto pôde ser iniciado"}));
}

// The .moc include below is needed because a class with Q_OBJECT is defined in this .cpp; without
// it the meta-object code is not built in and linking fails.
FXO_TEST_GUILESS_MAIN(TstComandos)
#include "tst_comandos.moc"
