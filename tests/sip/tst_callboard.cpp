// The call tool against the board's SIP lines: a call rings, is answered, hears the value the
// board speaks sample for sample, presses keys in each of the three ways, and hangs up.
#include "SipBoard.h"

#include "Audio.h"
#include "PortReports.h"

#include <QProcess>
#include <QTemporaryDir>

extern "C" {
#include <rem_g711.h>
}

namespace {

// μ-law codes of a sound: what travels on a PCMU line.
QByteArray ulaw(const Audio::Samples &samples)
{
    QByteArray out;
    out.reserve(qsizetype(samples.size()));
    for (std::int16_t s : samples)
        out.append(char(g711_pcm2ulaw(s)));
    return out;
}

} // namespace

class TstCallBoard : public QObject
{
    Q_OBJECT

    // Starts the call tool with the arguments; the test answers and plays meanwhile.
    static void call(QProcess &tool, const QStringList &args)
    {
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(program("softboard-call"), args);
        QVERIFY2(tool.waitForStarted(), qPrintable(tool.errorString()));
    }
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
};

void TstCallBoard::answeredCallHearsTheSpokenValue()
{
    SipBoard b;
    QVERIFY(b.start());
    QTemporaryDir out;
    const QString heard = out.filePath(QStringLiteral("ouvido.wav"));
    QProcess tool;
    call(tool, {QStringLiteral("--to"), b.uri(2), QStringLiteral("--record"), heard, QStringLiteral("--hangup-after"),
                QStringLiteral("7")});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(2) >= 1, 5000);
    QCOMPARE(b.board.lineState(2), LineState::Ringing);
    QCOMPARE(b.board.AnswerCall(2, 100), 0);
    QCOMPARE(b.board.PlayCurrency(2, QStringLiteral("1234,56"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(2).contains(PortReport::PlayFinished), 7'000);
    // The caller hangs up: the port hears of it and stays off hook until the board hangs up.
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(2).contains(PortReport::FarEndHungUp), 10'000);
    QCOMPARE(b.board.lineState(2), LineState::OffHook);
    QCOMPARE(b.board.HangUp(2), 0);
    const QString log = finish(tool);
    QCOMPARE(tool.exitCode(), 0);
    QVERIFY2(log.contains(QStringLiteral("atendida")), qPrintable(log));

    // What the caller heard is what softboard-say renders for the value, through the codec.
    const QString rendered = out.filePath(QStringLiteral("dito.wav"));
    QProcess say;
    say.start(program("softboard-say"), {QStringLiteral("money"), QStringLiteral("1234,56"), QStringLiteral("--stocksigs"),
                                         QStringLiteral(FXO_STOCKSIGS), QStringLiteral("--wav"), rendered});
    QVERIFY(say.waitForFinished(10'000) && say.exitCode() == 0);
    const Audio::SharedSamples expected = Audio::load(rendered, nullptr);
    const Audio::SharedSamples got = Audio::load(heard, nullptr);
    QVERIFY(expected && got);
    const QByteArray want = ulaw(*expected);
    const QByteArray have = ulaw(*got);
    QVERIFY2(have.contains(want), qPrintable(QStringLiteral("%1 samples heard, %2 spoken").arg(got->size()).arg(expected->size())));

    // The call's capture holds what the caller heard: the same audio, from the answer on.
    b.board.EndParlorKit();
    const Audio::SharedSamples capture = Audio::load(b.board.capturePath(2), nullptr);
    QVERIFY(capture);
    QVERIFY(ulaw(*capture).contains(want));
}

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
    call(tool, {QStringLiteral("--to"), b.uri(1), QStringLiteral("--dtmf"), QStringLiteral("1590*#"),
                QStringLiteral("--dtmf-mode"), mode, QStringLiteral("--hangup-after"), QStringLiteral("4")});
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 5000);
    QCOMPARE(b.board.AnswerCall(1, 100), 0);
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(1).contains(PortReport::FarEndHungUp), 15'000);
    finish(tool);
    QList<int> keys = b.reports(1);
    keys.removeAll(PortReport::FarEndHungUp);
    QCOMPARE(keys, QList<int>({1, 5, 9, 0, PortReport::DtmfStar, PortReport::DtmfHash}));
}

void TstCallBoard::callerGivesUpBeforeTheAnswer()
{
    SipBoard b;
    QVERIFY(b.start());
    QProcess tool;
    call(tool, {QStringLiteral("--to"), b.uri(3), QStringLiteral("--cancel-after"), QStringLiteral("0.5")});
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(3).contains(PortReport::CallerGaveUp), 5000);
    QCOMPARE(b.board.lineState(3), LineState::OnHook);
    finish(tool);
    QCOMPARE(tool.exitCode(), 487 - 300);
}

QTEST_GUILESS_MAIN(TstCallBoard)
#include "tst_callboard.moc"
