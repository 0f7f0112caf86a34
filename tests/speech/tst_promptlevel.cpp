// Prompt levels and edges: the P.56 meter on signals of known level, the shaping of a
// recording, the prompt set the build made, and the prompt maker leaving the home alone.
#include "Fala.h"
#include "PromptLevel.h"
#include "PromptSet.h"
#include "TestHome.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Makes a sine whose peak, not its RMS, lies at dbfs relative to 32767: -20 gives 32767 * 0.1, a
// peak of about 3277. It sounds for the first onShare of each four-second period and is exact zero
// for the rest, so 0.5 over eight seconds means on for 0-2 s and 4-6 s, with a pause at the end.
Audio::Samples tone(double hz, double dbfs, double seconds, double onShare = 1.0)
{
    Audio::Samples s(std::size_t(seconds * Audio::Rate));
    const double amplitude = 32767.0 * std::pow(10.0, dbfs / 20);
    const std::size_t period = Audio::Rate * 4;   // bursts in periods of four seconds
    for (std::size_t i = 0; i < s.size(); ++i) {
        // With onShare 1.0 this holds for each i, since the remainder is below the period, so the
        // tone has no gaps.
        const bool on = double(i % period) < onShare * double(period);
        s[i] = on ? std::int16_t(std::lrint(amplitude * std::sin(2 * kPi * hz * double(i) / Audio::Rate))) : 0;
    }
    return s;
}

} // namespace

class TstPromptLevel : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test finds this table by its name, the test's name plus _data, so the two must be renamed
    // together.
    void activeLevelOfKnownSignals_data();
    void activeLevelOfKnownSignals();
    void shapedRecording();
    void theMadeSet();
    void makingAPromptWritesNothingInTheHome();
};

// Expected levels are worked out by hand from the sine's peak. The bursts row expects -23.01 - 10
// * log10(1.1), about -23.42: the energy of two seconds is spread over 2.2. That is 0.41 below the
// plain tone, more than the 0.3 the test allows, so a meter without the hangover fails, as does
// one that counts the whole pause and reads about -26.02.
void TstPromptLevel::activeLevelOfKnownSignals_data()
{
    QTest::addColumn<double>("hz");
    QTest::addColumn<double>("dbfs");
    QTest::addColumn<double>("onShare");
    QTest::addColumn<bool>("inBand");
    QTest::addColumn<double>("dbov");   // a sine is 3.01 dB below its peak
    QTest::addRow("full-scale 1 kHz sine") << 1000.0 << 0.0 << 1.0 << false << -3.01;
    QTest::addRow("-20 dBFS sine") << 1000.0 << -20.0 << 1.0 << false << -23.01;
    // Two seconds on, two off: the pauses count only for the meter's 0.2 s hangover.
    QTest::addRow("bursts: the pauses do not count") << 1000.0 << -20.0 << 0.5 << false
                                                     << -23.01 - 10 * std::log10(2.2 / 2.0);
    QTest::addRow("in band, within it") << 1000.0 << -20.0 << 1.0 << true << -23.01;
    // Half the power is lost at a band edge: -23.01 - 3.01 = -26.02.
    QTest::addRow("in band, its lower edge is 3 dB down") << 300.0 << -20.0 << 1.0 << true << -26.02;
    QTest::addRow("in band, its upper edge is 3 dB down") << 3400.0 << -20.0 << 1.0 << true << -26.02;
    // The -60 here is a mark rather than an expected reading: the test then asks only for a level
    // under -50.
    QTest::addRow("in band, 100 Hz is taken away") << 100.0 << -20.0 << 1.0 << true << -60.0;
}

void TstPromptLevel::activeLevelOfKnownSignals()
{
    QFETCH(double, hz);
    QFETCH(double, dbfs);
    QFETCH(double, onShare);
    QFETCH(bool, inBand);
    QFETCH(double, dbov);
    // Eight seconds hold two whole burst periods, so the share of sound is exactly onShare.
    const double level = PromptLevel::activeLevel(tone(hz, dbfs, 8.0, onShare), inBand);
    if (dbov <= -60)
        QVERIFY2(level < -50, qPrintable(QString::number(level)));
    else
        QVERIFY2(std::abs(level - dbov) < 0.3, qPrintable(QString::number(level)));
    // Pure silence has no active level, and the meter answers with an infinity instead of a
    // number. Code that does sums with the level has to expect that.
    QVERIFY(std::isinf(PromptLevel::activeLevel(Audio::Samples(8000, 0), false)));
}

// Builds a recording of 4000 samples at a constant 20, half a second of loud tone and 4000 samples
// at -15, then checks that shape() brings it to the level asked for, keeps the peak within its
// limit and leaves clean edges.
void TstPromptLevel::shapedRecording()
{
    // A recording with noise and silence around a loud voice.
    Audio::Samples recording(4000, 20);
    const Audio::Samples voice = tone(700, -2.0, 0.5);
    recording.insert(recording.end(), voice.begin(), voice.end());
    recording.insert(recording.end(), 4000, -15);
    const Audio::Samples shaped = PromptLevel::shape(recording, -26.0);
    // Must come first: a failed check leaves the test here, and front() and back() below may not
    // be called on an empty recording.
    QVERIFY(!shaped.empty());
    // The level is negative, so adding 26.0 gives its distance from the -26.0 that was asked for.
    // It is measured in band.
    QVERIFY2(std::abs(PromptLevel::activeLevel(shaped, true) + 26.0) < 0.5,
             qPrintable(QString::number(PromptLevel::activeLevel(shaped, true))));
    QVERIFY(PromptLevel::peak(shaped) <= PromptLevel::MaxPeakDbfs);
    QCOMPARE(shaped.front(), std::int16_t(0));
    QCOMPARE(shaped.back(), std::int16_t(0));
    const PromptLevel::Edges e = PromptLevel::edges(shaped);
    // The silence is bounded on both sides: at least one EdgeSamples, but less than two, so the
    // noise before the voice cannot stay as a long lead.
    QVERIFY(e.lead >= std::size_t(PromptLevel::EdgeSamples) && e.lead < std::size_t(2 * PromptLevel::EdgeSamples));
    QVERIFY(e.tail >= std::size_t(PromptLevel::EdgeSamples) && e.tail < std::size_t(2 * PromptLevel::EdgeSamples));
    // The fade: the first sounds rise, they do not jump.
    QVERIFY(std::abs(shaped[std::size_t(PromptLevel::EdgeSamples) + 1]) < 1000);
    QVERIFY(PromptLevel::shape(Audio::Samples(8000, 3)).empty());   // nothing to say
}

// Measures both files of each word in the vocabulary, the final form and the continuing one, as
// they lie in the built folder. A file is first held against the target by itself; the spread over
// the whole set is judged after the loop.
void TstPromptLevel::theMadeSet()
{
    const QDir set(QStringLiteral(FXO_STOCKSIGS));
    int prompts = 0;
    // The spread of the levels over the set, in the band and over the full band.
    double lowest[2] = {1e9, 1e9}, highest[2] = {-1e9, -1e9};
    // Indexed by inBand: 0 is the full band, 1 is 300-3400 Hz. The names are kept so that a
    // failure can tell which files to look at.
    QString quietest[2], loudest[2];
    for (const QString &word : Fala::vocabulario()) {
        for (const QString &file : {Fala::arquivoDoPrompt(word), PromptSet::continuingFile(word)}) {
            QString error;
            const Audio::SharedSamples s = Audio::load(set.filePath(file), &error);
            QVERIFY2(s, qPrintable(file + QStringLiteral(": ") + error));
            const double level = PromptLevel::activeLevel(*s, true);
            QVERIFY2(std::abs(level - PromptLevel::TargetDbov) <= PromptLevel::Tolerance,
                     qPrintable(QStringLiteral("%1: %2 dBov").arg(file).arg(level)));
            for (const bool inBand : {true, false}) {
                const double l = PromptLevel::activeLevel(*s, inBand);
                if (l < lowest[inBand]) {
                    lowest[inBand] = l;
                    quietest[inBand] = file;
                }
                // Not an else of the check above: the first file has to replace both starting
                // values, and a set with one level would otherwise never fill in highest.
                if (l > highest[inBand]) {
                    highest[inBand] = l;
                    loudest[inBand] = file;
                }
            }
            QVERIFY2(PromptLevel::peak(*s) <= PromptLevel::MaxPeakDbfs, qPrintable(file));
            QVERIFY2(s->front() == 0 && s->back() == 0, qPrintable(file));
            const PromptLevel::Edges e = PromptLevel::edges(*s);
            QVERIFY2(e.lead >= std::size_t(PromptLevel::EdgeSamples) && e.tail >= std::size_t(PromptLevel::EdgeSamples),
                     qPrintable(QStringLiteral("%1: %2 and %3 samples of silence").arg(file).arg(e.lead).arg(e.tail)));
            ++prompts;
        }
    }
    QCOMPARE(prompts, 2 * int(Fala::vocabulario().size()));
    // Stricter than the check of single files: one prompt at the target plus Tolerance and another
    // at the target minus Tolerance both pass there, yet lie twice the Tolerance apart and fail
    // here.
    for (const bool inBand : {true, false}) {
        QVERIFY2(highest[inBand] - lowest[inBand] <= PromptLevel::Tolerance,
                 qPrintable(QStringLiteral("%1: %2 dBov (%3) to %4 dBov (%5)")
                                .arg(inBand ? "300-3400 Hz" : "full band")
                                .arg(lowest[inBand]).arg(quietest[inBand]).arg(highest[inBand]).arg(loudest[inBand])));
    }
}

// The build makes the prompts as the user who builds; espeak-ng's sound library would make
// that user's ~/.config/pulse, though nothing is played.
void TstPromptLevel::makingAPromptWritesNothingInTheHome()
{
    QTemporaryDir dir;
    // The home is a folder of its own inside the temporary one, so that um.wav can be written
    // beside it without counting as something left in it.
    QDir(dir.path()).mkdir(QStringLiteral("home"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
    // If set, this variable would take the place of ~/.config, and files written there would
    // escape the check of the home.
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    QProcess maker;
    maker.setProcessEnvironment(env);
    maker.start(QStringLiteral(FXO_BIN_DIR "/make-prompt"),
                {QStringLiteral("--text"), QStringLiteral("um"), QStringLiteral("--out"),
                 dir.filePath(QStringLiteral("um.wav"))});
    // False when the maker could not be started as well as when it runs past 30 seconds.
    QVERIFY(maker.waitForFinished(30'000));
    QVERIFY2(maker.exitCode() == 0, maker.readAllStandardError().constData());
    // A file that does not exist has size 0, so this covers a missing file and one with hardly any
    // sound.
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("um.wav"))).size() > 1000);
    // Hidden is needed because .config starts with a dot and would not be listed without it.
    const QStringList left =
        QDir(dir.filePath(QStringLiteral("home"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
}

FXO_TEST_GUILESS_MAIN(TstPromptLevel)
#include "tst_promptlevel.moc"
