// Calls a board places on its SIP lines, to another board on this machine: answered, heard and
// recorded, refused, unanswered, challenged for the board's password, given up.
#include "SipBoard.h"

#include "Audio.h"
#include "PortReports.h"
#include "Recorder.h"
#include "TestHome.h"

#include <QElapsedTimer>
#include <QUdpSocket>

using Kind = CallEvent::Kind;

namespace {

// The events of a board, in order, and the first of a kind not yet taken.
struct Events {
    // Keeps events that next() skipped or already returned too, since kinds() reports the whole
    // history.
    QList<CallEvent> all;
    // Index where the next search starts; it only moves forward.
    qsizetype taken = 0;
    // The lambda holds this, so the object must stay where it was built. Build it before the first
    // call, or the early events are missed.
    explicit Events(SoftBoard &board)
    {
        QObject::connect(&board, &SoftBoard::callEvent, &board, [this](const CallEvent &e) { all << e; });
    }
    // Looks through what has already come before it waits, so an event that beat the call is still
    // found. A match also passes over everything before it: with dialing, ringing, answered in the
    // list, next(Ringing) sets taken to 2, and dialing can no longer be returned.
    CallEvent next(Kind kind, int timeoutMs = 8000)
    {
        QElapsedTimer clock;
        clock.start();
        do {
            for (qsizetype i = taken; i < all.size(); ++i) {
                if (all[i].kind == kind) {
                    taken = i + 1;
                    return all[i];
                }
            }
            // Runs the event loop, which lets further events arrive during the wait.
            QTest::qWait(10);
        } while (clock.elapsed() < timeoutMs);
        // Time ran out: an empty event and no failure here, so the caller notices only by checking
        // a field.
        return {};
    }
    QStringList kinds() const
    {
        QStringList out;
        for (const CallEvent &e : all)
            out << QLatin1String(callEventName(e.kind));
        return out;
    }
};

// Binding to port 0 makes the system choose a free port. The probe closes on return, so nothing is
// left listening there.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

} // namespace

class TstDialOut : public QObject
{
    Q_OBJECT

private slots:
    void answeredHeardAndRecorded_data();
    void answeredHeardAndRecorded();
    void notAnswered_data();
    void notAnswered();
    void boardGivesUpWhileItRings();
};

void TstDialOut::answeredHeardAndRecorded_data()
{
    QTest::addColumn<QByteArray>("calling");   // the calling board's [sip]
    QTest::addColumn<QByteArray>("called");    // the called one's
    QTest::addRow("plain") << QByteArray() << QByteArray();
    QTest::addRow("the far end asks for the board's password")
        << QByteArray("user=ramal7\npassword=segredo\n") << QByteArray("caller_password=segredo\n");
}

// Board A calls port 2 of board B; B answers and speaks; A records what it says until silence;
// B hangs up.
void TstDialOut::answeredHeardAndRecorded()
{
    QFETCH(QByteArray, calling);
    QFETCH(QByteArray, called);
    SipBoard a(calling), b(called);
    QVERIFY(a.start() && b.start());
    Events ea(a.board), eb(b.board);
    std::uint64_t call = 0;
    QCOMPARE(a.board.MakeCall(1, b.uri(2), 10, &call), 0);
    // The calling line is off hook from the moment of dialing, before anyone answers.
    QCOMPARE(a.board.lineState(1), LineState::OffHook);
    const CallEvent ring = eb.next(Kind::Ring);
    QCOMPARE(ring.port, 2);
    // The caller's name comes from user= in its settings, or is softboard when there is none.
    QVERIFY2(ring.parties.from.startsWith(calling.isEmpty() ? QStringLiteral("sip:softboard@")
                                                            : QStringLiteral("sip:ramal7@")),
             qPrintable(ring.parties.from));
    QCOMPARE(ea.next(Kind::Ringing).call, call);
    QCOMPARE(b.board.AnswerCall(2, 0), 0);
    const CallEvent answered = ea.next(Kind::Answered);
    QCOMPARE(answered.call, call);
    QVERIFY(answered.outgoing);

    Recorder::Options record;
    // With no beep, the loudness measured below cannot come from one.
    record.beep = false;
    record.silenceSeconds = 1;
    record.maxSeconds = 10;
    QString path;
    QCOMPARE(a.board.RecordAudio(1, record, &path), 0);
    QCOMPARE(b.board.SayValue(2, QStringLiteral("cardinal"), QStringLiteral("1234"), {}, {}), 0);
    // The wait outlasts the 10 s maximum, so a recording that misses the silence shows up as a
    // wrong reason, not as a timeout.
    const CallEvent recorded = ea.next(Kind::Recorded, 15000);
    QCOMPARE(recorded.reason, QStringLiteral("silence"));
    a.board.flushCaptures();
    const Audio::SharedSamples heard = Audio::load(path, nullptr);
    QVERIFY(heard);
    // Takes the loudest whole block of 160 samples, 20 ms at 8 kHz. A shorter tail is left out: of
    // 400 samples, blocks start at 0 and 160 and the last 80 go unread.
    double loudest = -100;
    for (std::size_t i = 0; i + 160 <= heard->size(); i += 160)
        loudest = std::max(loudest, Recorder::levelDbov(heard->data() + i, 160));
    QVERIFY2(loudest > -30, qPrintable(QString::number(loudest)));   // the speech is in it
    QVERIFY(recorded.seconds > 1.5);

    QCOMPARE(b.board.HangUp(2), 0);
    const CallEvent ended = ea.next(Kind::Ended);
    QCOMPARE(ended.end.by, CallEnd::By::FarEnd);
    QVERIFY(ended.end.figures.packetsReceived > 50);
    QCOMPARE(ended.end.figures.codec, QStringLiteral("PCMU"));
    // Compared whole and in order, so a repeated or extra event fails too. Waiting for the end
    // first makes the list complete.
    QCOMPARE(ea.kinds(), (QStringList{"dialing", "ringing", "answered", "recorded", "value", "ended"}));
    // The port still accepts its own hang-up after the far end has ended the call.
    QCOMPARE(a.board.HangUp(1), 0);
}

void TstDialOut::notAnswered_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::addRow("busy") << "busy" << 486 << "486 Busy Here";
    // The 2 s in the reason is the time limit notAnswered() gives MakeCall.
    QTest::addRow("nobody answers in time") << "ringing" << 408 << "ninguém atendeu em 2 s";
    QTest::addRow("nobody is there") << "nobody" << 408 << "ninguém atendeu em 2 s";
    QTest::addRow("a wrong password") << "password" << 401 << "a senha da placa foi recusada";
    QTest::addRow("no password at all") << "no-password" << 401 << "a placa não tem senha";
}

void TstDialOut::notAnswered()
{
    QFETCH(QString, how);
    SipBoard a(how == QLatin1String("password") ? QByteArray("password=errada\n") : QByteArray());
    // Matches both "password" and "no-password": the called board challenges in both, and only the
    // caller's settings differ.
    SipBoard b(how.endsWith(QLatin1String("password")) ? QByteArray("caller_password=segredo\n") : QByteArray());
    QVERIFY(a.start() && b.start());
    Events ea(a.board), eb(b.board);
    QString to = b.uri(2);
    // Taking port 2 off hook with no call on it is what makes it busy.
    if (how == QLatin1String("busy"))
        QCOMPARE(b.board.AnswerCall(2, 0), 0);
    else if (how == QLatin1String("nobody"))
        to = QStringLiteral("sip:2@127.0.0.1:%1").arg(freeUdpPort());
    std::uint64_t call = 0;
    QCOMPARE(a.board.MakeCall(1, to, 2, &call), 0);
    const CallEvent failed = ea.next(Kind::Failed);
    QCOMPARE(failed.call, call);
    QTEST(failed.end.code, "code");
    QFETCH(QString, reason);
    QVERIFY2(failed.end.reason.contains(reason), qPrintable(failed.end.reason));
    // Ended is sought after Failed, so this also checks their order.
    QCOMPARE(ea.next(Kind::Ended).call, call);
    QCOMPARE(a.board.lineState(1), LineState::OnHook);
    if (how == QLatin1String("ringing")) {
        // The called board heard the CANCEL.
        QTRY_COMPARE_WITH_TIMEOUT(b.board.lineState(2), LineState::OnHook, 5000);
        // The port's report reaches the test through its event loop, after the line's state.
        QTRY_VERIFY_WITH_TIMEOUT(b.reports(2).contains(PortReport::CallerGaveUp), 5000);
    }
    // The port calls again.
    QCOMPARE(a.board.MakeCall(1, to, 2, nullptr), 0);
}

// Both waits come before the hang-up, so that it falls while the call rings at each end.
void TstDialOut::boardGivesUpWhileItRings()
{
    SipBoard a, b;
    QVERIFY(a.start() && b.start());
    Events ea(a.board), eb(b.board);
    QCOMPARE(a.board.MakeCall(1, b.uri(3), 10, nullptr), 0);
    eb.next(Kind::Ring);
    ea.next(Kind::Ringing);
    QCOMPARE(a.board.HangUp(1), 0);
    QCOMPARE(ea.next(Kind::Ended).end.by, CallEnd::By::Board);
    QTRY_COMPARE_WITH_TIMEOUT(b.board.lineState(3), LineState::OnHook, 5000);
    // 487 is SIP's answer to an INVITE that was cancelled.
    QCOMPARE(eb.next(Kind::Ended).end.code, 487);
    // Giving up is an end without a failure, unlike the calls in notAnswered(), which report
    // Failed first.
    QVERIFY(!ea.kinds().contains(QStringLiteral("failed")));
}

FXO_TEST_GUILESS_MAIN(TstDialOut)
#include "tst_dialout.moc"
