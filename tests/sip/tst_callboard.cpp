// The call tool against the board's SIP lines: a call rings, is answered, hears the value the
// board speaks sample for sample, presses keys in each of the three ways, and hangs up.
#include "SipBoard.h"

#include "Audio.h"
#include "PortReports.h"
#include "TestHome.h"
#include "Ulaw.h"

#include "SipCaller.h"

#include <QDir>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUdpSocket>

// Each test runs a board inside the test process and, where a call is needed, the call tool as a
// child process, then compares what the two sides saw: the board's rings, port reports, line
// states and log against the tool's exit code and output. The board starts first, because its
// address goes into the tool's arguments. The test then waits for a ring, drives the port, and
// collects the tool with finish(). Tests about settings only start a board and check the return
// code or the log. Every test builds its own board, so only process-wide state such as logging
// rules can carry over.
class TstCallBoard : public QObject
{
    Q_OBJECT

    // Starts the call tool with the arguments; the test answers and plays meanwhile.
    static void call(QProcess &tool, const QStringList &args)
    {
        // Standard error is folded into standard output, so the single readAll() in finish() or
        // statuses() returns everything the tool printed, messages about errors included.
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(program("softboard-call"), args);
        QVERIFY2(tool.waitForStarted(), qPrintable(tool.errorString()));
    }
    // Blocks until the tool ends, up to 20 s, and returns its whole output. The wait does not turn
    // the test's event loop, so a ring or report that arrives through the loop has to be awaited
    // with QTRY before or after this call.
    static QString finish(QProcess &tool)
    {
        if (!tool.waitForFinished(20'000))
            tool.kill();
        return QString::fromUtf8(tool.readAll());
    }

private slots:
    void answeredCallHearsTheSpokenValue();
    void keys_data();
    void keys();
    void callerGivesUpBeforeTheAnswer();
    void boardHangsUp();
    void callForNoPortTakesTheFirstIdle();
    void boardGivesUpAfterItsRings();
    void finishWhileRinging();
    void addressInUseFailsTheStart();
    void rtpPortsForEveryPort_data();
    void rtpPortsForEveryPort();
    void startLineListsEveryAddress();
    void portAloneCallsWhereTheSettingsListen();
    void statuses_data();
    void statuses();
};

void TstCallBoard::answeredCallHearsTheSpokenValue()
{
    SipBoard b;
    QVERIFY(b.start());
    QTemporaryDir out;
    const QString heard = out.filePath(QStringLiteral("ouvido.wav"));
    QProcess tool;
    // The caller is the side that ends this call. The 7 s must outlast the spoken value, or the
    // recording would be cut before its end.
    call(tool, {QStringLiteral("--to"), b.uri(2), QStringLiteral("--record"), heard, QStringLiteral("--hangup-after"),
                QStringLiteral("7")});
    // The INVITE comes from another process at no fixed moment, so the port must be seen ringing
    // before its state is checked and the call answered.
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(2) >= 1, 5000);
    QCOMPARE(b.board.lineState(2), LineState::Ringing);
    QCOMPARE(b.board.AnswerCall(2, 100), 0);
    QCOMPARE(b.board.PlayCurrency(2, QStringLiteral("1234,56"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(2).contains(PortReport::PlayFinished), 7'000);
    // The caller hangs up: the port hears of it and stays off hook until the board hangs up.
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(2).contains(PortReport::FarEndHungUp), 10'000);
    QCOMPARE(b.board.lineState(2), LineState::OffHook);
    QCOMPARE(b.board.HangUp(2), 0);
    const QString said = finish(tool);
    QCOMPARE(tool.exitCode(), 0);
    QVERIFY2(said.contains(QStringLiteral("atendida")), qPrintable(said));

    // What the caller heard is what softboard-say renders for the value, through the codec.
    const QString rendered = out.filePath(QStringLiteral("dito.wav"));
    // The reference is rendered by a separate program from the same stock prompts that SipBoard
    // gives its board, so both draw on the same recordings.
    QProcess say;
    say.start(program("softboard-say"),
              {QStringLiteral("money"), QStringLiteral("1234,56"), QStringLiteral("--stocksigs"),
               QStringLiteral(FXO_STOCKSIGS), QStringLiteral("--wav"), rendered});
    QVERIFY(say.waitForFinished(10'000) && say.exitCode() == 0);
    const Audio::SharedSamples expected = Audio::load(rendered, nullptr);
    const Audio::SharedSamples got = Audio::load(heard, nullptr);
    QVERIFY(expected && got);
    // μ-law drops the low bits of a sample, so the rendered and the recorded 16-bit values can
    // differ even on a perfect call. Encoding both brings them to the codes that travel on the
    // line.
    const QByteArray want = ulaw(*expected);
    const QByteArray have = ulaw(*got);
    // A search, not an equality: the recording may also hold audio from before and after the
    // value. The value itself must appear unbroken, so one lost, repeated or altered sample in it
    // fails the test.
    QVERIFY2(have.contains(want),
             qPrintable(QStringLiteral("%1 samples heard, %2 spoken").arg(got->size()).arg(expected->size())));

    // The board's log tells the call in two lines, its set-up and its end, with its peer and
    // its RTP; the rest of its detail is at debug.
    QTRY_VERIFY(b.log().contains(QStringLiteral("encerrada: o chamador desligou (BYE)")));
    const QString log = b.log();
    QVERIFY2(log.contains(QStringLiteral("fxo.board.sip: linhas SIP em %1 (UDP), 4 portas").arg(b.address)),
             qPrintable(log));
    // Exactly two lines may name port 2, the set-up at index 0 and the end at index 1. Another
    // line at info level for the port would break this count and shift the indexes used below.
    const QStringList call = log.split(QLatin1Char('\n')).filter(QStringLiteral(": porta 2: "));
    QCOMPARE(call.size(), 2);
    QVERIFY2(call[0].contains(
                 QRegularExpression(QStringLiteral("info fxo\\.board\\.sip: porta 2: chamada de sip:softboard-call@.*, "
                                                   "tocando; áudio em 127\\.0\\.0\\.1:"))),
             qPrintable(call[0]));
    QVERIFY2(call[1].contains(
                 QRegularExpression(QStringLiteral("info fxo\\.board\\.sip: porta 2: chamada de .* encerrada: o "
                                                   "chamador desligou \\(BYE\\); RTP enviados \\d+; "
                                                   "recebidos: pacotes \\d+, perdidos \\d+, intervalo médio [0-9.]+ "
                                                   "ms, desvio [0-9.]+ ms, p99 [0-9.]+ ms, jitter [0-9.]+ ms"))),
             qPrintable(call[1]));
    // The lines' counters, kept a beat at a time, hold every packet the call's end line counts.
    const QRegularExpressionMatch rtp =
        QRegularExpression(QStringLiteral("RTP enviados (\\d+); recebidos: pacotes (\\d+)")).match(call[1]);
    // The cast holds because SipBoard registers SipLines as the backend and selects it in its
    // settings.
    const SipCounters &counted = static_cast<SipLines *>(b.board.lines().get())->counters();
    QCOMPARE(counted.rtpSent.load(), rtp.captured(1).toLongLong());
    QCOMPARE(counted.rtpReceived.load(), rtp.captured(2).toLongLong());
    // Equal counts alone would also match for a call with hardly any audio. At the usual 20 ms a
    // packet, 300 packets are 6 s, which a 7 s call exceeds.
    QVERIFY(counted.rtpReceived.load() > 300);
    // An interval lies between two packets, so n packets give n - 1 of them: 350 received make
    // 349.
    QCOMPARE(std::int64_t(counted.interval.snapshot().cumulative.back()), counted.rtpReceived.load() - 1);

    // The call's capture holds what the caller heard: the same audio, from the answer on.
    b.board.EndParlorKit();
    // Loaded only after EndParlorKit, not while the board is still running, and compared as μ-law
    // codes like the recording above.
    const Audio::SharedSamples capture = Audio::load(b.board.capturePath(2), nullptr);
    QVERIFY(capture);
    QVERIFY(ulaw(*capture).contains(want));
}

// The mode goes unchanged to the tool's --dtmf-mode. The expected reports are the same for every
// row, since a port must not show how a key travelled.
void TstCallBoard::keys_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addRow("RFC 4733") << "rfc4733";
    QTest::addRow("SIP INFO") << "info";
    QTest::addRow("in band") << "inband";
}

void TstCallBoard::keys()
{
    QFETCH(QString, mode);
    SipBoard b;
    QVERIFY(b.start());
    QProcess tool;
    // The # comes last because it stops the speech; the five keys before it must leave the
    // playback running.
    call(tool, {QStringLiteral("--to"), b.uri(1), QStringLiteral("--dtmf"), QStringLiteral("1590*#"),
                QStringLiteral("--dtmf-mode"), mode, QStringLiteral("--hangup-after"), QStringLiteral("4")});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(1, 100), 0);
    // Five seconds of speech that # stops: the keys come from the first second on.
    QCOMPARE(b.board.PlayCurrency(1, QStringLiteral("1234,56"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(1).contains(PortReport::FarEndHungUp), 15'000);
    finish(tool);
    // The whole list is compared, so a missing key, a key reported twice or a wrong order fails.
    // The # is reported before the PlayFinished it causes.
    QCOMPARE(b.reports(1), QList<int>({1, 5, 9, 0, PortReport::DtmfStar, PortReport::DtmfHash, PortReport::PlayFinished,
                                       PortReport::FarEndHungUp}));
}

void TstCallBoard::callerGivesUpBeforeTheAnswer()
{
    SipBoard b;
    QVERIFY(b.start());
    QProcess tool;
    call(tool, {QStringLiteral("--to"), b.uri(3), QStringLiteral("--cancel-after"), QStringLiteral("0.5")});
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(3).contains(PortReport::CallerGaveUp), 5000);
    // A call that was never answered leaves the port on hook without a HangUp, unlike an answered
    // one, which stays off hook until the board hangs up.
    QCOMPARE(b.board.lineState(3), LineState::OnHook);
    finish(tool);
    // The tool exits with the SIP status less 300, here 187, because a Unix exit status keeps only
    // 8 bits and 487 would not fit.
    QCOMPARE(tool.exitCode(), 487 - 300);
}

void TstCallBoard::boardHangsUp()
{
    SipBoard b;
    QVERIFY(b.start());
    QProcess tool;
    call(tool, {QStringLiteral("--to"), b.uri(1)});   // waits for the board to hang up
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
    // The 200 OK is sent before the board hangs up: its line is at debug.
    QLoggingCategory::setFilterRules(QStringLiteral("fxo.board.sip.debug=true"));
    // Filter rules belong to the whole process. The guard also resets them when a failed check
    // returns early, so debug lines do not reach the logs of later tests.
    const auto rules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    QTRY_VERIFY(b.log().contains(QStringLiteral("porta 1: atendida")));
    QCOMPARE(b.board.HangUp(1), 0);
    const QString log = finish(tool);
    QCOMPARE(tool.exitCode(), 0);
    QVERIFY2(log.contains(QStringLiteral("desligada pela placa")), qPrintable(log));
    // FarEndHungUp stands for the caller's hang-up only; the board's own must not be reported back
    // to it.
    QVERIFY(!b.reports(1).contains(PortReport::FarEndHungUp));
}

void TstCallBoard::callForNoPortTakesTheFirstIdle()
{
    SipBoard b;
    QVERIFY(b.start());
    // No call is ringing here: answering takes the idle port off hook, which leaves port 2 as the
    // first idle one.
    QCOMPARE(b.board.AnswerCall(1, 0), 0);   // port 1 is in use
    QProcess tool;
    // The URI has no user part, so the call names no port and the board has to choose.
    call(tool, {QStringLiteral("--to"), QStringLiteral("sip:%1").arg(b.address), QStringLiteral("--cancel-after"),
                QStringLiteral("0.5")});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(2) >= 1, 5000);
    finish(tool);
    QCOMPARE(b.ringsOf(1) + b.ringsOf(3) + b.ringsOf(4), 0);
}

void TstCallBoard::boardGivesUpAfterItsRings()
{
    // The two cadence times add up to 100 ms, so two rings pass in a fraction of a second.
    SipBoard b("max_rings=2\n", {}, SoftBoard::Cadence{std::chrono::milliseconds(20), std::chrono::milliseconds(80)});
    QVERIFY(b.start());
    QProcess tool;
    call(tool, {QStringLiteral("--to"), b.uri(2)});
    const QString log = finish(tool);
    QCOMPARE(tool.exitCode(), 480 - 300);
    QVERIFY2(log.contains(QStringLiteral("480")), qPrintable(log));
    // finish() did not turn the event loop, so the reports may still be on their way. A board that
    // gives up reports the same CallerGaveUp as a caller who cancels, and reports it once.
    QTRY_COMPARE(b.reports(2), QList<int>({PortReport::CallerGaveUp}));
    QCOMPARE(b.ringsOf(2), 2);
    QCOMPARE(b.board.lineState(2), LineState::OnHook);
}

void TstCallBoard::finishWhileRinging()
{
    SipBoard b;
    QVERIFY(b.start());
    QProcess tool;
    call(tool, {QStringLiteral("--to"), b.uri(3)});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(3) >= 1, 5000);
    QCOMPARE(b.board.EndParlorKit(), 0);
    finish(tool);
    // Finishing the board refuses the ringing call with 480, so the tool exits with 180, as when
    // the rings run out.
    QCOMPARE(tool.exitCode(), 480 - 300);
}

void TstCallBoard::startLineListsEveryAddress()
{
    QUdpSocket probe;
    // Binding a throwaway socket shows whether the machine has ::1 at all; without it the test is
    // skipped, not failed.
    if (!probe.bind(QHostAddress::LocalHostIPv6, 0))
        QSKIP("no IPv6 loopback on this machine");
    // Port 0 lets the system pick each port, so the pattern below accepts any digits for the UDP
    // ones.
    SipBoard b("listen=udp:127.0.0.1:0, udp:[::1]:0, tcp:[::1]:0\n");
    QVERIFY(b.start());
    const auto bound = static_cast<SipLines *>(b.board.lines().get());
    const QString v6 = bound->localAddress(SipSettings::Transport::Tcp);
    QVERIFY(v6.startsWith(QLatin1String("[::1]:")));
    QTRY_VERIFY(b.log().contains(QStringLiteral("linhas SIP em ")));
    const QString line = b.log().section(QStringLiteral("linhas SIP em "), 1).section(QLatin1Char('\n'), 0, 0);
    // The addresses must stand in the order of the settings. The TCP address is matched exactly,
    // and is escaped because its brackets and dots have a meaning in a pattern.
    const QRegularExpression every(
        QStringLiteral("^127\\.0\\.0\\.1:\\d+ \\(UDP\\), \\[::1\\]:\\d+ \\(UDP\\), %1 \\(TCP\\), 4 portas")
            .arg(QRegularExpression::escape(v6)));
    QVERIFY2(every.match(line).hasMatch(), qPrintable(line));
}

void TstCallBoard::addressInUseFailsTheStart()
{
    SipBoard first;
    QVERIFY(first.start());
    // SipBoard adds its own listen line only when the text has none, so this board asks for
    // exactly the address and port the first one holds.
    SipBoard second(QStringLiteral("listen=%1\n").arg(first.address).toUtf8());
    const std::int16_t rc = second.board.StartParlorKit();
    QCOMPARE(rc, code(ReturnCode::LinesUnavailable));
    QVERIFY(!second.board.DriverStarted());
    std::int16_t c = rc;
    LibraryTextBuffer text;
    second.board.GetReturnText(c, text);
    QVERIFY2(text.text().startsWith(QStringLiteral("Não foi possível abrir as linhas da placa: ") + first.address),
             qPrintable(text.text()));
    // Once the address is free, the same settings start.
    QCOMPARE(first.board.EndParlorKit(), 0);
    // The same object starts again, so a failed start must leave nothing behind that blocks the
    // next one.
    QCOMPARE(second.board.StartParlorKit(), 0);
}

void TstCallBoard::rtpPortsForEveryPort_data()
{
    QTest::addColumn<QByteArray>("range");
    QTest::addColumn<bool>("starts");
    // Eight ports: each call takes an even port and the next.
    QTest::addRow("eight pairs") << QByteArray("40000-40015") << true;
    // 40000-40014 has 15 ports: seven pairs up to 40012 and 40013, while 40014 has no partner.
    QTest::addRow("seven pairs and one port") << QByteArray("40000-40014") << false;
    // 16 ports, yet only seven pairs: 40001 is odd and is passed over, the pairs run from 40002 to
    // 40015, and 40016 is left without a partner.
    QTest::addRow("odd start loses its first port") << QByteArray("40001-40016") << false;
}

void TstCallBoard::rtpPortsForEveryPort()
{
    QFETCH(QByteArray, range);
    QFETCH(bool, starts);
    SipBoard b("rtp_ports=" + range + "\n", {}, SoftBoard::Cadence{}, 8);
    const std::int16_t rc = b.board.StartParlorKit();
    QCOMPARE(rc, starts ? code(ReturnCode::Success) : code(ReturnCode::LinesUnavailable));
    if (starts)
        return;
    std::int16_t c = rc;
    LibraryTextBuffer text;
    b.board.GetReturnText(c, text);
    // Both failing ranges hold seven calls, so one text serves for the two rows.
    QVERIFY2(text.text().contains(QStringLiteral("[sip] rtp_ports ") + QString::fromLatin1(range)
                                  + QStringLiteral(" leva 7 chamadas")),
             qPrintable(text.text()));
}

void TstCallBoard::portAloneCallsWhereTheSettingsListen()
{
    SipBoard b;
    QVERIFY(b.start());
    // The user's own board.ini moved the lines off 5060; the short form follows it.
    QTemporaryDir config;
    // QFile creates the file but not its folder, so the folder has to exist first.
    QDir(config.path()).mkpath(QStringLiteral("fxo-console"));
    QFile ini(config.filePath(QStringLiteral("fxo-console/board.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[sip]\nlisten=" + b.address.toLatin1() + "\n");
    ini.close();
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for the child only, so the tool reads this folder's board.ini and the test's own
    // environment stays as it was.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    tool.setProcessEnvironment(env);
    call(tool, {QStringLiteral("2"), QStringLiteral("--cancel-after"), QStringLiteral("0.5")});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(2) >= 1, 5000);
    const QString log = finish(tool);
    QCOMPARE(tool.exitCode(), 487 - 300);
    QVERIFY2(log.contains(QStringLiteral("INVITE para sip:2@%1").arg(b.address)), qPrintable(log));
}

void TstCallBoard::statuses_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::addRow("unknown option") << QStringList{QStringLiteral("--bogus")} << 2 << "opção desconhecida";
    QTest::addRow("no SIP address") << QStringList{QStringLiteral("--to"), QStringLiteral("nada")} << 2
                                    << "não é um URI SIP";
    QTest::addRow("option without its value") << QStringList{QStringLiteral("--to")} << 2 << "falta o valor de --to";
    QTest::addRow("port and address both")
        << QStringList{QStringLiteral("1"), QStringLiteral("--to"), QStringLiteral("sip:1@127.0.0.1")} << 2
        << "não os dois";
    // SILENT is replaced by a real port in statuses(), since that port is known only once the
    // socket is bound. The expected text therefore stops at the colon.
    QTest::addRow("nobody answers") << QStringList{QStringLiteral("--to"), QStringLiteral("sip:1@127.0.0.1:SILENT")}
                                    << 1 << "nenhuma placa respondeu em sip:1@127.0.0.1:";
}

void TstCallBoard::statuses()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, says);
    // A socket that takes datagrams and never answers: a board that is not there.
    QUdpSocket silent;
    // The port is held open on purpose: a closed one could be refused at once through ICMP, and
    // the tool would not meet plain silence.
    QVERIFY(silent.bind(QHostAddress::LocalHost, 0));
    args.replaceInStrings(QStringLiteral("SILENT"), QString::number(silent.localPort()));
    QProcess tool;
    call(tool, args);
    // The limit is the tool's own no-answer time plus 5 s for starting and ending the process.
    QVERIFY(tool.waitForFinished(SipCaller::NoAnswerMs + 5000));   // the INVITE's retransmissions, not 32 s
    const QString out = QString::fromUtf8(tool.readAll());
    QCOMPARE(tool.exitCode(), status);
    QVERIFY2(out.contains(says), qPrintable(out));
}

FXO_TEST_GUILESS_MAIN(TstCallBoard)
#include "tst_callboard.moc"
