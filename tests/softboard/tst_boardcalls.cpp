// What a program that drives calls does with the board beyond the console's interface: the
// events of a call, digit collection, recording and calls out, on the board's own lines.
#include "Audio.h"
#include "LocalBoard.h"
#include "PortReports.h"
#include "ReturnCodes.h"
#include "SoftBoard.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <numbers>

using Kind = CallEvent::Kind;

namespace {

// A board on its own lines in a folder of its own, with the events it raised kept in order.
struct Board : LocalBoard {
    // Grows for the whole test and is never trimmed: next() only moves an index over it, so
    // kinds() still lists events that were already taken.
    QList<CallEvent> events;

    Board()
    {
        board.StockSigsPath(QStringLiteral(FXO_STOCKSIGS));
        // The lambda holds this Board's address, so a Board must stay where it was built. Each
        // event is copied into the list, which lets the tests read it long after the signal
        // returned.
        QObject::connect(&board, &SoftBoard::callEvent, &board, [this](const CallEvent &e) { events << e; });
    }
    // A call offered on port 1 and answered, as a program answers it.
    bool answered()
    {
        // The && chain keeps the order and stops at the first step that fails: the board must be
        // running before a call can be offered, and the call must be offered before it can be
        // answered. Port 2 is left alone, so tests can use it as the port on hook.
        return board.StartParlorKit() == 0
               && lines().offerCall(1, 0,
                                    {QStringLiteral("sip:ana@x"), QStringLiteral("sip:1@y"), QStringLiteral("abc@x"),
                                     QStringLiteral("192.0.2.7:5070")})
               && board.AnswerCall(1, 0) == 0;
    }
    // The first event of the kind not yet taken, waiting for it; a Value event with no
    // value of its own when none came.
    CallEvent next(Kind kind, int timeoutMs = 5000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // Starts at the first untaken event and passes over those of other kinds. Taking a
            // later event therefore gives up everything before it: once Played is taken, the ring
            // and key ahead of it can no longer be returned.
            for (qsizetype i = m_taken; i < events.size(); ++i) {
                if (events[i].kind == kind) {
                    m_taken = i + 1;
                    return events[i];
                }
            }
            // Tested after the scan, so even a timeout of 0 looks through the events already
            // raised at least once.
            if (clock.elapsed() > timeoutMs) {
                CallEvent none;
                // Only the value is set, and the kind stays at its default, which is Value. That
                // is why callers compare the kind they asked for, or expect Kind::Value when
                // nothing should have come.
                none.value = -1;
                return none;
            }
            // Waits by running the event loop, so timers and queued signals are still delivered. A
            // plain sleep would hold back the very events being waited for.
            QTest::qWait(5);
        }
    }
    QStringList kinds() const
    {
        // Covers every event since the board was built, not just the untaken ones. Value events
        // carry their number, so two of them with different values stay distinguishable in a
        // comparison.
        QStringList out;
        for (const CallEvent &e : events)
            out << QLatin1String(callEventName(e.kind))
                    + (e.kind == Kind::Value ? QLatin1Char(' ') + QString::number(e.value) : QString());
        return out;
    }
    QString writeTone(double seconds)
    {
        Audio::Samples samples(std::size_t(seconds * Audio::Rate));
        // A 440 Hz sine with a peak of 8000, roughly a quarter of the 16-bit range, so the cast
        // cannot overflow.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = std::int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / Audio::Rate));
        // The name is fixed within the Board's folder, so a second tone in the same test would go
        // to the same path as the first.
        const QString path = dir.filePath(QStringLiteral("tone.wav"));
        Audio::save(path, samples, nullptr);
        return path;
    }

private:
    // Index of the first event next() has not yet passed. It only moves forward, and next() alone
    // changes it.
    qsizetype m_taken = 0;
};

} // namespace

// Qt Test pairs each slot with the _data slot of the same name and runs it once per row. The tests
// that need a board build a fresh one inside the slot, so no call, event or file carries over
// between rows.
class TstBoardCalls : public QObject
{
    Q_OBJECT

private slots:
    void eventsOfACall();
    void collect_data();
    void collect();
    void collectPromptIsCutShortByTheFirstKey();
    void record_data();
    void record();
    void recordingNeverReplacesAFile();
    void callOut_data();
    void callOut();
    void refusals_data();
    void refusals();
    void levels_data();
    void levels();
};

// Everything a program hears of one call, in the order it happened.
void TstBoardCalls::eventsOfACall()
{
    Board b;
    QVERIFY(b.answered());
    // Pressed before anything is spoken, so it cannot cut the speech short. One key raises two
    // events, the key itself and a Value event with its digit, hence "key" and "value 5" below.
    QVERIFY(b.lines().pressKey(1, '5'));
    QCOMPARE(b.board.SayValue(1, QStringLiteral("cardinal"), QStringLiteral("7"), {}, QString()), 0);
    // The speech must be over before the far end hangs up. Otherwise the hang-up could come in the
    // middle of it, and neither the reason "done" nor the order checked below would hold.
    QCOMPARE(b.next(Kind::Played).reason, QStringLiteral("done"));
    QVERIFY(b.lines().farEndHangUp(1));
    const CallEvent ended = b.next(Kind::Ended);
    // The far end hanging up on an answered incoming call raises two Value events, 102 and then
    // 100, ahead of Ended. Ended comes last, so having waited for it means the list is complete.
    QCOMPARE(b.kinds(),
             (QStringList{"ring", "answered", "key", "value 5", "played", "value 102", "value 100", "ended"}));
    const CallEvent &ring = b.events.first();
    QCOMPARE(ring.port, 1);
    QVERIFY(ring.call != 0);
    QCOMPARE(ring.parties.from, QStringLiteral("sip:ana@x"));
    QCOMPARE(ring.parties.lineCallId, QStringLiteral("abc@x"));
    QCOMPARE(ring.parties.peer, QStringLiteral("192.0.2.7:5070"));
    // All eight events must carry the call id given at the ring, since that id is what ties them
    // to one call.
    for (const CallEvent &e : b.events)
        QCOMPARE(e.call, ring.call);
    // Index 2 follows from the order just checked: ring is 0, answered is 1, key is 2.
    QCOMPARE(b.events[2].key, '5');
    QCOMPARE(b.events[2].keySource, KeySource::Local);
    QCOMPARE(ended.end.by, CallEnd::By::FarEnd);
    QCOMPARE(ended.keys, QStringLiteral("5"));
    // Offered, answered and ended must not run backwards in time. Equal times are accepted, as two
    // steps may fall in the same microsecond.
    QVERIFY(ended.offeredUs > 0 && ended.answeredUs >= ended.offeredUs && ended.timeUs >= ended.answeredUs);
    // The far end is gone; the board's own hang-up ends nothing more: a call offered on port 2
    // after it rings next.
    QCOMPARE(b.board.HangUp(1), 0);
    QVERIFY(b.lines().offerCall(2));
    QCOMPARE(b.next(Kind::Ring).port, 2);
    // Eight events of the first call plus the ring on port 2. An extra event raised by the late
    // HangUp would make it ten.
    QCOMPARE(b.events.size(), 9);
}

// A script of what happens once the collect began: keys ("k12#"), waits ("w300"), the far end
// hanging up ("h"), the program stopping the port ("s"); and the keys pressed before it ("before").
void TstBoardCalls::collect_data()
{
    QTest::addColumn<int>("maxDigits");
    QTest::addColumn<int>("minDigits");
    QTest::addColumn<QString>("terminators");
    QTest::addColumn<int>("tries");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("flush");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("digits");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("valid");

    // The third key reaches the maximum of 3, so the collect ends at once without a terminator or
    // a timeout.
    QTest::addRow("max digits") << 3 << 1 << "#" << 1 << "" << false << "" << "k123" << "123" << "max" << true;
    QTest::addRow("terminator, not among the digits") << 5 << 1 << "#" << 1 << "" << false << ""
                                                      << "k12#"
                                                      << "12"
                                                      << "terminator" << true;
    QTest::addRow("no terminator: # is a digit") << 2 << 1 << "" << 1 << "" << false << ""
                                                 << "k1#"
                                                 << "1#"
                                                 << "max" << true;
    QTest::addRow("two terminators") << 5 << 1 << "#*" << 1 << "" << false << ""
                                     << "k4*"
                                     << "4"
                                     << "terminator" << true;
    // The 600 ms wait is twice the 300 ms first-key timer that collect() sets. With one digit
    // required the empty result is not valid; the next row requires none, and the same timeout
    // becomes valid.
    QTest::addRow("nothing pressed") << 4 << 1 << "#" << 1 << "" << false << "" << "w600" << "" << "timeout" << false;
    QTest::addRow("nothing pressed, none needed") << 4 << 0 << "#" << 1 << "" << false << ""
                                                  << "w600"
                                                  << ""
                                                  << "timeout" << true;
    QTest::addRow("between keys") << 4 << 1 << "#" << 1 << "" << false << "" << "k9w600" << "9" << "timeout" << true;
    // The reason and the validity are separate answers: the terminator ends the collect as usual,
    // but 2 digits are under the minimum of 3.
    QTest::addRow("too few") << 4 << 3 << "#" << 1 << "" << false << "" << "k12#" << "12" << "terminator" << false;
    // The 9 fills the one-digit maximum but does not match [12], which uses up the first try. The
    // 2 then passes on the second, and only the last try's digits are told.
    QTest::addRow("pattern refuses, the next try passes")
        << 1 << 1 << "#" << 2 << "[12]" << false << "" << "k9w100k2" << "2" << "max" << true;
    QTest::addRow("every try refused") << 1 << 1 << "#" << 2 << "[12]" << false << ""
                                       << "k9w100k8"
                                       << "8"
                                       << "max" << false;
    // A search would find the 1 inside "12" and accept it. The result must be refused because the
    // pattern has to cover all the digits.
    QTest::addRow("pattern is matched whole") << 3 << 1 << "#" << 1 << "1" << false << ""
                                              << "k12#"
                                              << "12"
                                              << "terminator" << false;
    QTest::addRow("keys pressed before count") << 2 << 1 << "#" << 1 << "" << false << "7"
                                               << "k3"
                                               << "73"
                                               << "max" << true;
    // If the 7 were kept, 7 and 3 would reach the maximum of 2 and end with "max". Ending on the #
    // with just "3" shows that it was dropped.
    QTest::addRow("flush drops them") << 2 << 1 << "#" << 1 << "" << true << "7"
                                      << "k3#"
                                      << "3"
                                      << "terminator" << true;
    // Digits gathered before the hang-up are still told, and one digit meets the minimum of 1, so
    // the result counts as valid. The same holds when the program stops the port.
    QTest::addRow("the far end hangs up") << 4 << 1 << "#" << 1 << "" << false << ""
                                          << "k5h"
                                          << "5"
                                          << "hangup" << true;
    QTest::addRow("the program stops it") << 4 << 1 << "#" << 1 << "" << false << ""
                                          << "k5s"
                                          << "5"
                                          << "stopped" << true;
}

void TstBoardCalls::collect()
{
    QFETCH(int, maxDigits);
    QFETCH(int, minDigits);
    QFETCH(QString, terminators);
    QFETCH(int, tries);
    QFETCH(QString, pattern);
    QFETCH(bool, flush);
    QFETCH(QString, before);
    QFETCH(QString, script);
    Board b;
    QVERIFY(b.answered());
    // These keys arrive after the answer but before the collect starts, so what becomes of them
    // depends on the flush option.
    for (QChar key : before)
        QVERIFY(b.lines().pressKey(1, key.toLatin1()));
    SoftBoard::CollectOptions o;
    o.digits.maxDigits = maxDigits;
    o.digits.minDigits = minDigits;
    o.digits.terminators = terminators;
    // Both timers are short to keep the rows quick. The scripts rely on them: w100 stays inside a
    // timer and w600 outlasts it.
    o.digits.firstTimeoutMs = 300;
    o.digits.interTimeoutMs = 300;
    o.digits.tries = tries;
    o.digits.pattern = pattern;
    o.flush = flush;
    // Returns 0 once the collect has begun, not when it is over. The outcome comes later as a
    // Collected event, which is why the script can run after this call.
    QCOMPARE(b.board.CollectDigits(1, o), 0);
    for (qsizetype i = 0; i < script.size(); ++i) {
        const QChar c = script[i];
        if (c == QLatin1Char('k')) {
            // Presses every character up to the next command letter, so w, h and s cannot be used
            // as keys. In "k12#" it presses 1, 2 and #, leaving i on the last one for the loop to
            // step past.
            while (i + 1 < script.size() && !QStringLiteral("whs").contains(script[i + 1]))
                QVERIFY(b.lines().pressKey(1, script[++i].toLatin1()));
        } else if (c == QLatin1Char('w')) {
            qsizetype end = i + 1;
            while (end < script.size() && script[end].isDigit())
                ++end;
            QTest::qWait(script.mid(i + 1, end - i - 1).toInt());
            // Leaves i on the last digit of the number. In "k9w100k2" the w is at 2 and end stops
            // at 6, so i becomes 5 and the loop goes on at the second k.
            i = end - 1;
        } else if (c == QLatin1Char('h')) {
            QVERIFY(b.lines().farEndHangUp(1));
        } else if (c == QLatin1Char('s')) {
            QCOMPARE(b.board.StopPort(1), 0);
        }
    }
    const CallEvent collected = b.next(Kind::Collected, 3000);
    // Checked first so that a collect that never ended fails here, rather than as a puzzling
    // mismatch of digits.
    QCOMPARE(collected.kind, Kind::Collected);
    QTEST(collected.digits, "digits");
    QTEST(collected.reason, "reason");
    QTEST(collected.valid, "valid");
    // Its end is told once: 400 ms is past the collect's 300 ms timers, which would tell it
    // again if they were left running.
    QTest::qWait(400);
    // A timeout of 0 only looks at what has already come. Kind::Value is the kind of the empty
    // event next() returns when it finds no second Collected.
    QCOMPARE(b.next(Kind::Collected, 0).kind, Kind::Value);
}

// The prompt asks; the caller who knows the answer need not hear it out.
void TstBoardCalls::collectPromptIsCutShortByTheFirstKey()
{
    Board b;
    QVERIFY(b.answered());
    SoftBoard::CollectOptions o;
    o.digits.maxDigits = 2;
    // Three seconds is far longer than the wait before the key, so the prompt can only end early
    // because of the key.
    o.prompt = {{QStringLiteral("file"), b.writeTone(3), {}}};
    QCOMPARE(b.board.CollectDigits(1, o), 0);
    QTRY_VERIFY(b.board.isPlaying(1));
    QTest::qWait(200);   // a fifth of a second of the prompt is heard before the key
    QVERIFY(b.lines().pressKey(1, '4'));
    QCOMPARE(b.next(Kind::Played).reason, QStringLiteral("key"));
    QVERIFY(!b.board.isPlaying(1));
    // The 4 that cut the prompt is not used up by doing so: it counts as the first digit, and this
    // 2 completes "42" at the maximum of 2.
    QVERIFY(b.lines().pressKey(1, '2'));
    const CallEvent collected = b.next(Kind::Collected);
    QCOMPARE(collected.digits, QStringLiteral("42"));
    QCOMPARE(collected.reason, QStringLiteral("max"));
}

void TstBoardCalls::record_data()
{
    QTest::addColumn<int>("maxSeconds");
    QTest::addColumn<double>("silenceSeconds");
    QTest::addColumn<bool>("beep");
    QTest::addColumn<QString>("then");   // k: a key, h: the far end hangs up, s: stop, "": nothing
    QTest::addColumn<QString>("reason");
    QTest::addColumn<double>("seconds");  // about, within 0.15 s

    QTest::addRow("its longest") << 1 << 0.0 << false << "" << "max" << 1.0;
    // The lines are silent from the start, so 0.4 s of silence ends the recording after 0.4 s. In
    // the other rows 0.0 turns this ending off, or they would never reach their own.
    QTest::addRow("silence ends it") << 10 << 0.4 << false << "" << "silence" << 0.4;
    // The length is still 1.0 s, as in the first row: the beep counts neither toward the maximum
    // nor toward the seconds told.
    QTest::addRow("after the beep") << 1 << 0.0 << true << "" << "max" << 1.0;
    QTest::addRow("a terminator") << 10 << 0.0 << false << "k" << "key" << 0.3;
    QTest::addRow("the far end hangs up") << 10 << 0.0 << false << "h" << "hangup" << 0.3;
    QTest::addRow("the program stops it") << 10 << 0.0 << false << "s" << "stopped" << 0.3;
}

// The board's own lines hear nothing: what is recorded is silence, of the right length.
void TstBoardCalls::record()
{
    QFETCH(int, maxSeconds);
    QFETCH(double, silenceSeconds);
    QFETCH(bool, beep);
    QFETCH(QString, then);
    QFETCH(double, seconds);
    Board b;
    QVERIFY(b.answered());
    Recorder::Options o;
    o.maxSeconds = maxSeconds;
    o.silenceSeconds = silenceSeconds;
    o.beep = beep;
    QString path;
    // No path was asked for, so the board picks one and hands it back here. It must lie in the
    // folder "capturas" and be the same path the Recorded event tells later.
    QCOMPARE(b.board.RecordAudio(1, o, &path), 0);
    QVERIFY(QFileInfo(path).absolutePath() == b.dir.filePath(QStringLiteral("capturas")));
    if (!then.isEmpty()) {
        QTest::qWait(300 + (beep ? 400 : 0));   // 0.3 s recorded, after the beep's 0.4 s
        if (then == QLatin1String("k"))
            QVERIFY(b.lines().pressKey(1, '#'));
        else if (then == QLatin1String("h"))
            QVERIFY(b.lines().farEndHangUp(1));
        else
            QCOMPARE(b.board.StopPort(1), 0);
    }
    const CallEvent recorded = b.next(Kind::Recorded);
    QCOMPARE(recorded.kind, Kind::Recorded);
    QTEST(recorded.reason, "reason");
    QCOMPARE(recorded.path, path);
    // The margin allows for timers and waits that are not exact, while still telling 0.3 s, 0.4 s
    // and 1 s from a recording that ran on.
    QVERIFY2(std::abs(recorded.seconds - seconds) < 0.15, qPrintable(QString::number(recorded.seconds)));
    // Has to come before the load: the file is read back only once the board has been told to
    // flush its captures.
    b.board.flushCaptures();
    const Audio::SharedSamples file = Audio::load(path, nullptr);
    QVERIFY(file);
    // Samples divided by the rate give seconds, so the file itself must agree with the length told
    // in the event, and more closely than that length must agree with the row.
    QVERIFY(std::abs(double(file->size()) / Audio::Rate - recorded.seconds) < 0.05);
}

void TstBoardCalls::recordingNeverReplacesAFile()
{
    Board b;
    QVERIFY(b.answered());
    const QString wanted = b.dir.filePath(QStringLiteral("recado.wav"));
    // Opening for writing creates the file, and the temporary closes it at the end of the
    // statement. It stays empty, so any size other than 0 later means that it was written to.
    QFile(wanted).open(QIODevice::WriteOnly);
    Recorder::Options o;
    o.path = wanted;
    o.maxSeconds = 1;
    o.beep = false;
    QString path;
    QCOMPARE(b.board.RecordAudio(1, o, &path), 0);
    // The number goes before the extension, and the caller learns the real name only through path.
    QCOMPARE(path, b.dir.filePath(QStringLiteral("recado-2.wav")));
    QCOMPARE(QFileInfo(wanted).size(), 0);
    QCOMPARE(b.next(Kind::Recorded).path, path);
}

void TstBoardCalls::callOut_data()
{
    QTest::addColumn<QString>("then");   // what the far end does
    QTest::addColumn<QStringList>("kinds");
    // Only value 100 precedes Ended here, whereas the answered incoming call in eventsOfACall
    // raises 102 and 100 when the far end hangs up.
    QTest::addRow("answered, then hangs up") << "ring answer hangup"
                                            << QStringList{"dialing", "ringing", "answered", "value 100", "ended"};
    QTest::addRow("busy") << "ring busy" << QStringList{"dialing", "ringing", "failed", "ended"};
    // Giving up before an answer raises neither Failed nor a Value event; the call goes straight
    // to Ended.
    QTest::addRow("the board gives up") << "ring board" << QStringList{"dialing", "ringing", "ended"};
}

void TstBoardCalls::callOut()
{
    QFETCH(QString, then);
    Board b;
    QCOMPARE(b.board.StartParlorKit(), 0);
    std::uint64_t call = 0;
    QCOMPARE(b.board.MakeCall(2, QStringLiteral("sip:200@pbx"), 30, &call), 0);
    QVERIFY(call != 0);
    QCOMPARE(b.lines().dialed(2), QStringLiteral("sip:200@pbx"));
    QCOMPARE(b.board.lineState(2), LineState::OffHook);
    // The port is off hook as soon as it dials, so a second call on it is refused. The refusal
    // must raise no event either, since the lists of kinds hold a single "dialing".
    QCOMPARE(b.board.MakeCall(2, QStringLiteral("sip:201@pbx"), 30, nullptr), code(ReturnCode::PortOffHook));
    for (const QString &step : then.split(QLatin1Char(' '))) {
        if (step == QLatin1String("ring"))
            b.lines().ringDialed(2);
        else if (step == QLatin1String("answer"))
            QVERIFY(b.lines().answerDialed(2));
        else if (step == QLatin1String("hangup"))
            QVERIFY(b.lines().farEndHangUp(2));
        else if (step == QLatin1String("busy"))
            b.lines().failDialed(2, 486, QStringLiteral("Busy Here"));
        else if (step == QLatin1String("board"))
            QCOMPARE(b.board.HangUp(2), 0);
    }
    // Ended is the last event in every row, so the kinds are compared only after it has arrived.
    const CallEvent ended = b.next(Kind::Ended);
    QTEST(b.kinds(), "kinds");
    for (const CallEvent &e : b.events) {
        QCOMPARE(e.call, call);
        QVERIFY(e.outgoing);
    }
    QCOMPARE(ended.parties.to, QStringLiteral("sip:200@pbx"));
    if (then.contains(QLatin1String("busy"))) {
        // The code given to failDialed must come through unchanged in the Ended event, and the
        // failed call must leave the port on hook without the program hanging up.
        QCOMPARE(ended.end.code, 486);
        QCOMPARE(b.board.lineState(2), LineState::OnHook);
    }
    if (then.contains(QLatin1String("answer")))
        QVERIFY(ended.answeredUs > 0);
}

// Each row names a case that refusals() builds, the code it must return, and a piece of the text
// that must go with it. The text is matched by part, so the wording around it may change.
void TstBoardCalls::refusals_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("reason");
    QTest::addRow("collect on a port on hook") << "collect-onhook" << 7 << "";
    QTest::addRow("collect of no digits") << "collect-max0" << 8 << "max_digits 0";
    QTest::addRow("collect with a bad pattern") << "collect-pattern" << 8 << "padrão inválido";
    QTest::addRow("collect with a key that is none") << "collect-terminator" << 8 << "terminador \"x\"";
    QTest::addRow("a second collect") << "collect-twice" << 40 << "coleta";
    QTest::addRow("record while collecting") << "record-busy" << 40 << "coleta";
    QTest::addRow("record into a folder that is not") << "record-nofolder" << 42 << "nao-ha";
    QTest::addRow("record for no time") << "record-max0" << 8 << "max_seconds";
    QTest::addRow("say an unknown kind") << "say-kind" << 8 << "tipo \"moeda\" desconhecido";
    QTest::addRow("say a bad value") << "say-value" << 24 << "\"x\"";
    QTest::addRow("say an ordinal out of range") << "say-ordinal" << 27 << "\"0\" (de 1 a 1999)";
    QTest::addRow("play a file that is not") << "play-nofile" << 32 << "nao-ha.wav";
    QTest::addRow("play nothing") << "play-empty" << 8 << "nada a tocar";
    QTest::addRow("call nowhere") << "dial-empty" << 41 << "destino vazio";
    QTest::addRow("call with no patience") << "dial-timeout" << 8 << "tempo de espera";
    QTest::addRow("call on a port the board lacks") << "dial-port" << 3 << "";
    QTest::addRow("stop a port on hook") << "stop-onhook" << 7 << "";
}

void TstBoardCalls::refusals()
{
    QFETCH(QString, what);
    QFETCH(int, rc);
    QFETCH(QString, reason);
    Board b;
    QVERIFY(b.answered());
    // Both option sets are usable as they stand, and each case spoils just one thing. The refusal
    // can then have only the cause its row names.
    SoftBoard::CollectOptions c;
    Recorder::Options r;
    r.beep = false;
    std::int16_t got = 0;
    if (what == QLatin1String("collect-onhook")) {
        got = b.board.CollectDigits(2, c);
    } else if (what == QLatin1String("collect-max0")) {
        c.digits.maxDigits = 0;
        got = b.board.CollectDigits(1, c);
    } else if (what == QLatin1String("collect-pattern")) {
        c.digits.pattern = QStringLiteral("[1-");
        got = b.board.CollectDigits(1, c);
    } else if (what == QLatin1String("collect-terminator")) {
        c.digits.terminators = QStringLiteral("x");
        got = b.board.CollectDigits(1, c);
    } else if (what == QLatin1String("collect-twice")) {
        // This first collect must be accepted and still be waiting for keys, because it is what
        // makes the port busy for the second one. The recording case below is set up in the same
        // way.
        QCOMPARE(b.board.CollectDigits(1, c), 0);
        got = b.board.CollectDigits(1, c);
    } else if (what == QLatin1String("record-busy")) {
        QCOMPARE(b.board.CollectDigits(1, c), 0);
        got = b.board.RecordAudio(1, r, nullptr);
    } else if (what == QLatin1String("record-nofolder")) {
        r.path = b.dir.filePath(QStringLiteral("nao-ha/recado.wav"));
        got = b.board.RecordAudio(1, r, nullptr);
    } else if (what == QLatin1String("record-max0")) {
        r.maxSeconds = 0;
        got = b.board.RecordAudio(1, r, nullptr);
    } else if (what == QLatin1String("say-kind")) {
        got = b.board.SayValue(1, QStringLiteral("moeda"), QStringLiteral("1"), {}, {});
    } else if (what == QLatin1String("say-value")) {
        got = b.board.SayValue(1, QStringLiteral("cardinal"), QStringLiteral("x"), {}, {});
    } else if (what == QLatin1String("say-ordinal")) {
        got = b.board.SayValue(1, QStringLiteral("ordinal"), QStringLiteral("0"), {}, {});
    } else if (what == QLatin1String("play-nofile")) {
        got = b.board.PlayItems(1, {{QStringLiteral("file"), b.dir.filePath(QStringLiteral("nao-ha.wav")), {}}}, {});
    } else if (what == QLatin1String("play-empty")) {
        got = b.board.PlayItems(1, {}, {});
    } else if (what == QLatin1String("dial-empty")) {
        // A single blank, not an empty string: a destination made only of spaces is refused as
        // empty too.
        got = b.board.MakeCall(2, QStringLiteral(" "), 30, nullptr);
    } else if (what == QLatin1String("dial-timeout")) {
        got = b.board.MakeCall(2, QStringLiteral("sip:1@x"), 0, nullptr);
    } else if (what == QLatin1String("dial-port")) {
        got = b.board.MakeCall(3, QStringLiteral("sip:1@x"), 30, nullptr);
    } else if (what == QLatin1String("stop-onhook")) {
        got = b.board.StopPort(2);
    }
    QCOMPARE(int(got), rc);
    LibraryTextBuffer buffer;
    // The text is asked of the same board right after the refusal, with the code just returned, so
    // that it can name the offending value or file.
    b.board.GetReturnText(got, buffer);
    QVERIFY2(buffer.text().contains(reason), qPrintable(buffer.text()));
}

void TstBoardCalls::levels_data()
{
    QTest::addColumn<double>("amplitude");
    QTest::addColumn<double>("dbov");
    // Sets the zero of the scale at a full-scale sine. Measured against a full-scale square wave,
    // the same sine would read about -3 dB.
    QTest::addRow("a full-scale sine") << 32767.0 << 0.0;
    // A tenth of the amplitude: 20 * log10(0.1) = -20.
    QTest::addRow("20 dB under it") << 3276.7 << -20.0;
    // Silence has no finite level in decibels, as the logarithm of zero is undefined, so the
    // function must answer with a floor of -100.
    QTest::addRow("digital silence") << 0.0 << -100.0;
}

void TstBoardCalls::levels()
{
    QFETCH(double, amplitude);
    // 160 samples at 8000 per second are 20 ms. At 1000 Hz a cycle takes 8 samples, so the frame
    // holds exactly 20 whole cycles and no partial one skews the level.
    std::int16_t frame[160];
    for (int i = 0; i < 160; ++i)
        frame[i] = std::int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * 1000 * i / 8000.0)));
    QFETCH(double, dbov);
    QVERIFY2(std::abs(Recorder::levelDbov(frame, 160) - dbov) < 0.1,
             qPrintable(QString::number(Recorder::levelDbov(frame, 160))));
}

FXO_TEST_GUILESS_MAIN(TstBoardCalls)
#include "tst_boardcalls.moc"
