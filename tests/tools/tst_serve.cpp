// softboard-serve as a user runs it, a process of its own with a library folder of the
// test's own, called by the call tool: it answers, speaks and plays in order, shows the
// console's log lines, hangs up, and drains on SIGTERM.
#include "tools/ServeProcess.h"

#include "control/ControlClient.h"

#include "Audio.h"
#include "TestHome.h"
#include "sip/ScriptedUa.h"
#include "sip/Ulaw.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <memory>

namespace {

// The audio softboard-say renders for a value, as a port plays it.
Audio::SharedSamples spoken(const QString &kind, const QString &value, const QString &wav)
{
    // Renders with the same prompt set that Serve links into its library folder, so the samples
    // can be compared with what a port played. The WAV stays at the given path, and
    // playsInOrderUntilTheCallerHangsUp() hands one to --play.
    QProcess say;
    say.start(program("softboard-say"), {kind, value, QStringLiteral("--stocksigs"), QStringLiteral(FXO_STOCKSIGS),
                                         QStringLiteral("--wav"), wav});
    // Null on a timeout or a refused value; the tests check the pointer before they compare.
    if (!say.waitForFinished(10'000) || say.exitCode() != 0)
        return {};
    return Audio::load(wav, nullptr);
}

} // namespace

// Each test starts softboard-serve through Serve, waits for the address on its stdout and then
// rings it with the call tool or a scripted SIP client. Three things are read side by side: the
// server's console lines by port, its log on stderr, and the caller's own output, exit status and
// recording. Signals end the server, and its exit status tells an orderly finish (0) from a failed
// start (1) and a bad command line (2). The last test uses two boards, one of which calls the
// other.
class TstServe : public QObject
{
    Q_OBJECT

private slots:
    void answersSpeaksAndHangsUp();
    void playsInOrderUntilTheCallerHangsUp();
    void drainLetsTheCallInProgressEnd();
    void finishingWithACallThatWillNotEnd_data();
    void finishingWithACallThatWillNotEnd();
    void badOptions_data();
    void badOptions();
    void startFailures_data();
    void startFailures();
    void aBoardKilledMidCallIsNoNormalCall();
    void callOutThroughTheControlApi();
};

void TstServe::answersSpeaksAndHangsUp()
{
    Serve serve;
    serve.start({QStringLiteral("--say"), QStringLiteral("money:1234,56"), QStringLiteral("--hangup-after"),
                 QStringLiteral("7")});
    // The address appears only once the board has started, and uri() is built from it, so no call
    // can be placed before this.
    QTRY_VERIFY_WITH_TIMEOUT(!serve.address().isEmpty(), 10'000);
    // The console's lines of its load and of the start follow the address.
    QTRY_VERIFY(serve.events().contains(QStringLiteral("(Port 1) Parlorkit iniciada com sucesso")));
    QVERIFY2(serve.events().contains(QStringLiteral(" - StartParlorKit - Operação concluída com sucesso")),
             qPrintable(serve.lines.join(QLatin1Char('\n'))));

    QTemporaryDir out;
    const QString heard = out.filePath(QStringLiteral("ouvido.wav"));
    // The start and finish lines are tagged "Port 1", so with a call to port 2 eventsOf(2) holds
    // the events of the call and nothing else.
    Call call({QStringLiteral("--to"), serve.uri(2), QStringLiteral("--dtmf"), QStringLiteral("42"),
               QStringLiteral("--record"), heard});
    QTRY_VERIFY_WITH_TIMEOUT(call.done(), 20'000);
    const QString said = call.output();
    QCOMPARE(call.process.exitCode(), 0);
    QVERIFY2(said.contains(QStringLiteral("desligada pela placa")), qPrintable(said));
    // Answered at the first ring; the keys as they came; the end of the speech; hung up by the board.
    QTRY_COMPARE(serve.eventsOf(2), QStringList({QStringLiteral("Ring..."), QStringLiteral("Atendeu com sucesso"),
                                                 QStringLiteral("4"), QStringLiteral("2"), QStringLiteral("102"),
                                                 QStringLiteral("Desligou com sucesso")}));

    const Audio::SharedSamples expected = spoken(QStringLiteral("money"), QStringLiteral("1234,56"),
                                                 out.filePath(QStringLiteral("dito.wav")));
    const Audio::SharedSamples got = Audio::load(heard, nullptr);
    QVERIFY(expected && got);
    // Both sides go through ulaw(), so they are compared at the same precision. It is a search
    // because the recording also holds the time around the speech; within the speech, one lost or
    // changed sample fails it.
    QVERIFY2(ulaw(*got).contains(ulaw(*expected)),
             qPrintable(QStringLiteral("%1 samples heard, %2 spoken").arg(got->size()).arg(expected->size())));
    // The board's own log goes to stderr, as for the console.
    QVERIFY2(serve.errors.contains(QStringLiteral("fxo.board.sip: porta 2: chamada de sip:")),
             qPrintable(serve.errors));

    serve.signal(SIGTERM);   // nothing in progress: it finishes
    QTRY_VERIFY_WITH_TIMEOUT(serve.process.state() == QProcess::NotRunning, 10'000);
    // Tells a SIGTERM that the program handled from one that killed it, which Qt reports as
    // CrashExit.
    QCOMPARE(serve.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(serve.process.exitCode(), 0);
    QCOMPARE(serve.events().constLast(), QStringLiteral("(Port 1) Parlorkit finalizada com sucesso"));
}

void TstServe::playsInOrderUntilTheCallerHangsUp()
{
    QTemporaryDir out;
    // A sound file of its own: softboard-say's rendering of a value the list does not speak.
    const QString seven = out.filePath(QStringLiteral("sete.wav"));
    // This rendering serves twice: its file goes to --play and its samples are looked for in the
    // recording. The other two are made for the comparison alone.
    const Audio::SharedSamples file = spoken(QStringLiteral("cardinal"), QStringLiteral("7"), seven);
    const Audio::SharedSamples number =
        spoken(QStringLiteral("number"), QStringLiteral("12"), out.filePath(QStringLiteral("n.wav")));
    const Audio::SharedSamples time =
        spoken(QStringLiteral("time"), QStringLiteral("12:34"), out.filePath(QStringLiteral("t.wav")));
    QVERIFY(file && number && time);

    Serve serve;
    // In "time:12:34" only the first colon divides kind from value, which leaves 12:34 as the
    // time. The --say and --play options are mixed on purpose, as their order on the command line
    // is the order of playing.
    serve.start({QStringLiteral("--answer-after"), QStringLiteral("2"), QStringLiteral("--say"),
                 QStringLiteral("number:12"), QStringLiteral("--play"), seven, QStringLiteral("--say"),
                 QStringLiteral("time:12:34")});
    QTRY_VERIFY_WITH_TIMEOUT(!serve.address().isEmpty(), 10'000);
    const QString heard = out.filePath(QStringLiteral("ouvido.wav"));
    // The caller stays for 8 s, which must be longer than the whole list lasts, or "102" would not
    // come before "100" below.
    Call call({QStringLiteral("--to"), serve.uri(3), QStringLiteral("--hangup-after"), QStringLiteral("8"),
               QStringLiteral("--record"), heard});
    QTRY_VERIFY_WITH_TIMEOUT(call.done(), 30'000);
    QCOMPARE(call.process.exitCode(), 0);
    // Two rings, then the list to its end; the caller hangs up, and so does the board.
    QTRY_COMPARE(serve.eventsOf(3), QStringList({QStringLiteral("Ring..."), QStringLiteral("Ring..."),
                                                 QStringLiteral("Atendeu com sucesso"), QStringLiteral("102"),
                                                 QStringLiteral("100"), QStringLiteral("Desligou com sucesso")}));
    const Audio::SharedSamples got = Audio::load(heard, nullptr);
    QVERIFY(got);
    // The three renderings are joined before the search, so a single sample of gap between two
    // items is enough to fail.
    QVERIFY2(ulaw(*got).contains(ulaw(*number) + ulaw(*file) + ulaw(*time)),
             "the list was not heard in order, back to back");
}

void TstServe::drainLetsTheCallInProgressEnd()
{
    Serve serve;
    serve.start({QStringLiteral("--say"), QStringLiteral("cardinal:7")});
    QTRY_VERIFY_WITH_TIMEOUT(!serve.address().isEmpty(), 10'000);
    // Sends an OPTIONS request from a new client and gives the status of the final reply, or 0 if
    // none came. As 0 is neither 200 nor 503, silence fails both checks.
    const auto options = [&] {
        ScriptedUa ua(serve.address());
        ua.callId = "options@ua";
        ua.fromTag = "1";
        ua.target = "sip:" + serve.address().toLatin1();
        ua.inDialog("OPTIONS");
        const auto reply = ua.final("OPTIONS");
        return reply ? reply->status : 0;
    };
    // Taken before the signal, so that the 503 further down can be put down to the drain.
    QCOMPARE(options(), 200);

    // The call must still be up at the inProgress check below, so these 6 s have to cover the
    // signal, the probe and the refused call.
    Call inProgress({QStringLiteral("--to"), serve.uri(1), QStringLiteral("--hangup-after"), QStringLiteral("6")});
    QTRY_VERIFY_WITH_TIMEOUT(serve.eventsOf(1).contains(QStringLiteral("Atendeu com sucesso")), 10'000);
    serve.signal(SIGTERM);
    // A signal is handled some time after it is sent. Without waiting for this line the next probe
    // could reach a board that still takes calls.
    QTRY_VERIFY_WITH_TIMEOUT(serve.errors.contains(QStringLiteral("linhas SIP terminando")), 5000);

    // New calls and a proxy's probe are sent elsewhere; the call in progress goes on.
    QCOMPARE(options(), 503);
    Call refused({QStringLiteral("--to"), QStringLiteral("sip:%1").arg(serve.address())});
    QTRY_VERIFY_WITH_TIMEOUT(refused.done(), 10'000);
    // An exit status has only 8 bits, so 503 itself would come out as 247. The tool ends with the
    // SIP status less 300, here 203.
    QCOMPARE(refused.process.exitCode(), 503 - 300);
    QVERIFY(serve.process.state() == QProcess::Running);
    QVERIFY(!inProgress.done());

    // It ends when its caller hangs up; then the board finishes.
    QTRY_VERIFY_WITH_TIMEOUT(inProgress.done(), 10'000);
    QCOMPARE(inProgress.process.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(serve.process.state() == QProcess::NotRunning, 10'000);
    QCOMPARE(serve.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(serve.process.exitCode(), 0);
    const QStringList events = serve.events();
    // The last three lines show the order of a drained finish: the caller's hang-up (100), the
    // board hanging up its side, and only then the board's end.
    QCOMPARE(events.mid(events.size() - 3),
             QStringList({QStringLiteral("(Port 1) 100"), QStringLiteral("(Port 1) Desligou com sucesso"),
                          QStringLiteral("(Port 1) Parlorkit finalizada com sucesso")}));
}

void TstServe::finishingWithACallThatWillNotEnd_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<int>>("sent");
    QTest::addColumn<QString>("says");   // on stderr, when it finishes
    // The first SIGTERM starts the drain and the second cuts it short; SIGINT in the next row does
    // so at once.
    QTest::addRow("a second SIGTERM") << QStringList{} << QList<int>{SIGTERM, SIGTERM} << QString();
    QTest::addRow("SIGINT") << QStringList{} << QList<int>{SIGINT} << QString();
    // The drain is cut to 1 s, so one SIGTERM is enough: the time runs out with the call still up,
    // and stderr must say so.
    QTest::addRow("the drain's time is up") << QStringList{QStringLiteral("--drain-timeout"), QStringLiteral("1")}
                                           << QList<int>{SIGTERM} << QStringLiteral("1 s de espera");
}

void TstServe::finishingWithACallThatWillNotEnd()
{
    QFETCH(QStringList, args);
    QFETCH(QList<int>, sent);
    QFETCH(QString, says);
    Serve serve;
    serve.start(args);   // the board never hangs up on its own
    QTRY_VERIFY_WITH_TIMEOUT(!serve.address().isEmpty(), 10'000);
    Call call({QStringLiteral("--to"), serve.uri(1)});   // nor does the caller
    QTRY_VERIFY_WITH_TIMEOUT(serve.eventsOf(1).contains(QStringLiteral("Atendeu com sucesso")), 10'000);
    for (int s : std::as_const(sent)) {
        serve.signal(s);
        // The first SIGTERM must have been taken before the second is sent, since equal signals
        // that are still pending merge into one. On the second pass the text is already there and
        // the wait returns at once.
        if (s == SIGTERM)
            QTRY_VERIFY_WITH_TIMEOUT(serve.errors.contains(QStringLiteral("softboard-serve: SIGTERM")), 5000);
    }
    // Well within the drain's 30 s.
    QTRY_VERIFY_WITH_TIMEOUT(serve.process.state() == QProcess::NotRunning, 10'000);
    QCOMPARE(serve.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(serve.process.exitCode(), 0);
    // Port 1 carries the board's start and finish lines as well as the call. Between answer and
    // finish there is neither a 100 nor a "Desligou" line: the call ended with the board and not
    // by a hang-up of its own.
    QCOMPARE(serve.eventsOf(1),
             QStringList({QStringLiteral("Parlorkit iniciada com sucesso"), QStringLiteral("Ring..."),
                          QStringLiteral("Atendeu com sucesso"), QStringLiteral("Parlorkit finalizada com sucesso")}));
    QVERIFY2(serve.errors.contains(says), qPrintable(serve.errors));
    // The finish hung the call up.
    QTRY_VERIFY_WITH_TIMEOUT(call.done(), 10'000);
    const QString said = call.output();
    // Being hung up by a board that finishes counts as a normal end for the caller, unlike the
    // board that is killed in aBoardKilledMidCallIsNoNormalCall().
    QCOMPARE(call.process.exitCode(), 0);
    QVERIFY2(said.contains(QStringLiteral("desligada pela placa")), qPrintable(said));
}

void TstServe::badOptions_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("says");
    // The expected text stops before the upper limit, so that limit can change without touching
    // the row.
    QTest::addRow("no ring") << QStringList{"--answer-after", "0"} << "--answer-after: um número de toques de 1 a";
    QTest::addRow("rings not a number") << QStringList{"--answer-after", "um"} << "--answer-after: um número de toques";
    QTest::addRow("no kind") << QStringList{"--say", "1234"} << "--say 1234: dê TIPO:VALOR";
    QTest::addRow("unknown kind") << QStringList{"--say", "moeda:1"} << "tipo desconhecido \"moeda\"";
    // The comma is the decimal sign here, as in 1234,56 elsewhere, so this amount would have three
    // decimals.
    QTest::addRow("refused value") << QStringList{"--say", "money:1,234"} << "Valor monetário inválido: \"1,234\"";
    QTest::addRow("no such day") << QStringList{"--say", "date:31/02/2024"} << "Data inválida: \"31/02/2024\"";
    // 25/12 is a good date with the day first; under m/d it asks for month 25. The row shows that
    // --format reaches the check of the --say values.
    QTest::addRow("a date in its format")
        << QStringList{"--format", "m/d", "--say", "date:25/12"} << "Data inválida: \"25/12\"";
    QTest::addRow("unknown format") << QStringList{"--format", "y/m/d"} << "--format: d/m/y, d/m, m/d ou m/d/y";
    QTest::addRow("two formats") << QStringList{"--format", "m/d", "--format", "d/m"}
                                 << "--format dado mais de uma vez";
    // Ends at the colon, as what follows is the reason the file could not be read.
    QTest::addRow("no such file") << QStringList{"--play", "/nada/aqui.wav"} << "--play /nada/aqui.wav: ";
    QTest::addRow("negative seconds") << QStringList{"--hangup-after", "-1"} << "--hangup-after: segundos de 0 a";
    QTest::addRow("drain not a number") << QStringList{"--drain-timeout", "já"} << "--drain-timeout: segundos de 0 a";
    QTest::addRow("unknown option") << QStringList{"--bogus"} << "opção desconhecida: --bogus";
    QTest::addRow("option without its value") << QStringList{"--say"} << "falta o valor de --say";
    QTest::addRow("an argument") << QStringList{"1"} << "argumento inesperado: 1";
    // 99999 is above 65535, the highest port there is.
    QTest::addRow("a control address that is none")
        << QStringList{"--control", "127.0.0.1:99999"} << "--control: endereço:porta";
}

void TstServe::badOptions()
{
    QFETCH(QStringList, args);
    QFETCH(QString, says);
    Serve serve;
    serve.start(args);
    QTRY_VERIFY_WITH_TIMEOUT(serve.process.state() == QProcess::NotRunning, 10'000);
    QCOMPARE(serve.process.exitCode(), 2);
    // startsWith() asks that the refusal be the first thing on stderr, so no line of the board's
    // log may come before it.
    QVERIFY2(serve.errors.startsWith(QStringLiteral("softboard-serve: ")) && serve.errors.contains(says),
             qPrintable(serve.errors));
    QVERIFY(serve.lines.isEmpty());   // the board was not started
}

void TstServe::startFailures_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("line");     // the console's line of the start, without its time
    QTest::addColumn<QString>("errors");   // on stderr
    QTest::addRow("settings not valid") << QByteArray("[board]\nport=4\n")
                                        << " - StartParlorKit - Configuração da placa inválida"
                                        << "chave desconhecida \"port\"";
    QTest::addRow("address in use") << QByteArray("[lines]\nbackend=sip\n[sip]\nlisten=TAKEN\n")
                                    << " - StartParlorKit - Não foi possível abrir as linhas da placa: 127.0.0.1:"
                                    << "StartParlorKit() falhou: 35";
    // Here the board itself starts and the program then turns it down, so the line to look for is
    // the board's finish: what was started must also be shut down. The [control] rows below work
    // the same way.
    QTest::addRow("lines no one can call") << QByteArray("[lines]\nbackend=local\n")
                                           << "(Port 1) Parlorkit finalizada com sucesso" << "não são SIP";
    const QByteArray sip = "[lines]\nbackend=sip\n[sip]\nlisten=127.0.0.1:0\n";
    QTest::addRow("the control API without a token") << sip + "[control]\nlisten=127.0.0.1:0\n"
                                                     << "(Port 1) Parlorkit finalizada com sucesso"
                                                     << "precisa de [control] token_file";
    // startFailures() looks for this file name in the ini and creates the file with mode 644.
    QTest::addRow("a token others can read") << sip + "[control]\nlisten=127.0.0.1:0\ntoken_file=token-644\n"
                                             << "(Port 1) Parlorkit finalizada com sucesso" << "chmod 600";
    QTest::addRow("a key the control API lacks") << sip + "[control]\nlisten=127.0.0.1:0\ntoken=abc\n"
                                                 << "(Port 1) Parlorkit finalizada com sucesso"
                                                 << "chave desconhecida \"token\" em [control]";
}

void TstServe::startFailures()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, line);
    QFETCH(QString, errors);
    // Made for every row but started only for the one with TAKEN. It lives to the end of the test,
    // so its address stays in use while the second board tries it.
    Serve first;   // a board on a free port, whose address the second one wants
    if (ini.contains("TAKEN")) {
        first.start({});
        QTRY_VERIFY_WITH_TIMEOUT(!first.address().isEmpty(), 10'000);
        ini.replace("TAKEN", first.address().toLatin1());
    }
    // The constructor writes the ini to disk, so TAKEN has to be replaced before this line.
    Serve serve(ini);
    // The token goes into the folder that the constructor made, and must be there before start().
    if (ini.contains("token-644")) {
        QFile token(serve.dir.filePath(QStringLiteral("token-644")));
        token.open(QIODevice::WriteOnly);
        token.write("segredo\n");
        token.close();
        token.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                             | QFileDevice::ReadOther);
    }
    serve.start({});
    QTRY_VERIFY_WITH_TIMEOUT(serve.process.state() == QProcess::NotRunning, 10'000);
    // 1 stands for a start that failed, against 2 for a command line that was refused in
    // badOptions().
    QCOMPARE(serve.process.exitCode(), 1);
    QVERIFY(serve.address().isEmpty());
    const QStringList events = serve.events();
    // The line may stand anywhere among the events and is matched by its beginning, since some end
    // in text known only at run time.
    QVERIFY2(std::any_of(events.begin(), events.end(), [&](const QString &e) { return e.startsWith(line); }),
             qPrintable(events.join(QLatin1Char('\n'))));
    QVERIFY2(serve.errors.contains(errors), qPrintable(serve.errors));
}

void TstServe::aBoardKilledMidCallIsNoNormalCall()
{
    Serve serve;
    serve.start({});
    QTRY_VERIFY_WITH_TIMEOUT(!serve.address().isEmpty(), 10'000);
    // The 2 s of silence must run out long before the 30 s hang-up, so that the loss of the board
    // is what ends the call.
    Call call({QStringLiteral("--to"), serve.uri(1), QStringLiteral("--rtp-timeout"), QStringLiteral("2"),
               QStringLiteral("--hangup-after"), QStringLiteral("30")});
    QTRY_VERIFY_WITH_TIMEOUT(serve.eventsOf(1).contains(QStringLiteral("Atendeu com sucesso")), 10'000);
    // Lets the call run for half a second, so that the kill falls in the middle of it and not on
    // the answer.
    QTest::qWait(500);
    serve.signal(SIGKILL);   // gone at once: no BYE, no RTP, nobody to answer the caller's BYE
    // The limit covers the 2 s without RTP and then the time the tool goes on waiting for an
    // answer to its BYE.
    QTRY_VERIFY_WITH_TIMEOUT(call.done(), 15'000);
    const QString said = call.output();
    // Status 3 keeps a lost call apart from one that ended normally, which gives 0.
    QVERIFY2(call.process.exitCode() == 3, qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("nenhum RTP nem RTCP da placa há")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("o BYE ficou sem resposta")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("perdida: silêncio da placa de mais de 2 s, o BYE ficou sem resposta")),
             qPrintable(said));
}

// A program drives board A through its control API to call board B, which answers, speaks
// and hangs up; A records what B says.
void TstServe::callOutThroughTheControlApi()
{
    Serve a("[lines]\nbackend=sip\n[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n"
            "[sip]\nlisten=127.0.0.1:0\nrtp_ports=40000-59999\n[control]\ntoken_file=token\n");
    QFile token(a.dir.filePath(QStringLiteral("token")));
    token.open(QIODevice::WriteOnly);
    // The file ends in a newline and the client below connects with the token without it, so the
    // line end must not count as part of the token.
    token.write("o-token-de-a\n");
    token.close();
    token.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    a.start({QStringLiteral("--control"), QStringLiteral("127.0.0.1:0")});
    Serve b;
    b.start({QStringLiteral("--say"), QStringLiteral("cardinal:1234"), QStringLiteral("--hangup-after"),
             QStringLiteral("4")});
    // Both are needed: the client connects to A's control address, and the number to dial is made
    // from B's address.
    QTRY_VERIFY_WITH_TIMEOUT(!a.control().isEmpty() && !b.address().isEmpty(), 10'000);
    // This local name hides the program() helper for the rest of the test.
    Client program(a.control(), "o-token-de-a");
    QVERIFY(program.connected());
    // A dials out on its port 2 to port 1 of B. The reply carries the call's number, which the
    // events are checked against below.
    const QJsonObject dialed = program.run(QJsonDocument::fromJson(QStringLiteral(R"({"op":"dial","port":2,"to":"%1"})")
                                                                   .arg(b.uri(1)).toUtf8()).object());
    QVERIFY2(dialed.value(QLatin1String("ok")).toBool(), QJsonDocument(dialed).toJson().constData());
    // Recording is asked for only once the call is answered; the commands and the events share one
    // connection, and the events come in their own time.
    QTRY_VERIFY_WITH_TIMEOUT(program.events().contains(QStringLiteral("answered")), 10'000);
    // With no limit on silence and a maximum of 30 s, B's hang-up after 4 s is what must end the
    // recording, hence the reason "hangup" checked below.
    QVERIFY(
        program
            .run(QJsonDocument::fromJson(
                     R"({"op":"record","port":2,"file":"de-b.wav","beep":false,"silence_seconds":0,"max_seconds":30})")
                     .object())
            .value(QLatin1String("ok"))
            .toBool());
    QTRY_VERIFY_WITH_TIMEOUT(program.events().contains(QStringLiteral("ended")), 15'000);
    // The whole list is compared, so an extra or repeated event fails. "recorded" stands before
    // "ended": the recording is closed before the call is reported over.
    QCOMPARE(program.events(), (QStringList{"dialing", "ringing", "answered", "recorded", "value", "ended"}));
    QCOMPARE(program.event(QStringLiteral("ended")).value(QLatin1String("by")).toString(), QStringLiteral("far_end"));
    QCOMPARE(program.event(QStringLiteral("recorded")).value(QLatin1String("reason")).toString(),
             QStringLiteral("hangup"));
    // Replies to commands are in the same list and have no "event" key, so they are passed over.
    // Each event must carry the number that the dial reply gave.
    for (const QJsonObject &m : program.received) {
        if (m.contains(QLatin1String("event")))
            QCOMPARE(m.value(QLatin1String("call")).toInteger(), dialed.value(QLatin1String("call")).toInteger());
    }
    // B's console lines: it rang, answered, spoke and hung up.
    QTRY_VERIFY(b.eventsOf(1).contains(QStringLiteral("Desligou com sucesso")));
    // Entry 0 of port 1 is the board's start line, so the two after it are the ring and the
    // answer.
    QCOMPARE(b.eventsOf(1).mid(1, 2), (QStringList{"Ring...", "Atendeu com sucesso"}));
    const Audio::SharedSamples heard = Audio::load(a.dir.filePath(QStringLiteral("capturas/de-b.wav")), nullptr);
    // More than 16000 samples is over 2 s at 8000 a second, which B's 4 s before hanging up leave
    // room for.
    QVERIFY(heard && heard->size() > 8000 * 2);
}

FXO_TEST_GUILESS_MAIN(TstServe)
#include "tst_serve.moc"
