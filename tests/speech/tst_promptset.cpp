/*
 * Checks how a PromptSet turns a list of words into an utterance, using small sound files written
 * to a temporary folder. Folder ties the two together: it writes the files and gives its PromptSet
 * a loader that counts the reads, so a test can tell a remembered prompt from one read again.
 * Files get different lengths, and the length of a segment then shows which file was chosen. The
 * tests cover sharing, faults and their reasons, and the choice between final and continuing
 * forms.
 */
#include "PromptSet.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Words spoken as one part, or as the parts given.
Fala::Resultado words(const QStringList &list, const QList<qsizetype> &boundaries = {})
{
    Fala::Resultado r;
    r.palavras = list;
    // A boundary is the index of the word that opens a new part: {2} with five words makes the
    // parts 0-1 and 2-4.
    r.fronteiras = boundaries;
    return r;
}

} // namespace

class TstPromptSet : public QObject
{
    Q_OBJECT

    struct Folder {
        // Declared before prompts because members are initialised in this order, and prompts needs
        // the path of a folder that already exists.
        QTemporaryDir dir;
        // Raised before the file is read, so failed reads count too.
        int loads = 0;
        // The loader holds this, so a Folder has to stay where it was made for as long as its
        // prompts are used.
        PromptSet prompts{dir.path(), [this](const QString &path, QString *error) {
                              ++loads;
                              return Audio::load(path, error);
                          }};
        void put(const char *name, const QByteArray &bytes) const
        {
            // Opening for writing only empties a file that is already there, and f closes as it
            // goes out of scope, so the bytes are on hand when put() returns.
            QFile f(dir.filePath(QLatin1String(name)));
            f.open(QIODevice::WriteOnly);
            f.write(bytes);
        }
        void putTone(const char *name, std::size_t samples) const
        {
            Audio::save(dir.filePath(QLatin1String(name)), Audio::Samples(samples, 1000), nullptr);
        }
    };

private slots:
    void loadedOnceAndShared();
    void missingPromptAndMissingFolder();
    void unreadablePromptIsNotReadAgainUntilItChanges();
    void emptyPromptIsRefused();
    void continuingFormsWithinAPartAndPausesBetweenParts();
    void aSetWithoutContinuingFormsSpeaksWithItsOnlyForms();
};

// Three words from two files, then one of them again, must cost two reads in all. The words that
// do not end the part have no continuing file here, and the count shows that looking for one does
// not reach the loader.
void TstPromptSet::loadedOnceAndShared()
{
    Folder f;
    f.putTone("um.wav", 100);
    f.putTone("dois.wav", 200);
    const auto a = f.prompts.speak(words({"um", "dois", "um"}));
    QCOMPARE(a.error, SpeechError::None);
    QCOMPARE(a.utterance.size(), std::size_t(3));
    QCOMPARE(a.utterance[0].samples, a.utterance[2].samples);
    QCOMPARE(a.utterance[1].size(), std::size_t(200));
    f.prompts.speak(words({"dois"}));
    QCOMPARE(f.loads, 2);
}

// An empty folder and a folder that does not exist are different errors. The reason for a missing
// prompt gives both the word, três, and the file name without its accent, tres.wav.
void TstPromptSet::missingPromptAndMissingFolder()
{
    Folder f;
    const auto missing = f.prompts.speak(words({"três"}));
    QCOMPARE(missing.error, SpeechError::PromptMissing);
    QVERIFY2(missing.reason.contains(QLatin1String("tres.wav")) && missing.reason.contains(QStringLiteral("três")),
             qPrintable(missing.reason));

    PromptSet nowhere(f.dir.filePath(QStringLiteral("nao/existe")));
    const auto noFolder = nowhere.speak(words({"um"}));
    QCOMPARE(noFolder.error, SpeechError::StockSigsFolderMissing);
    QVERIFY(noFolder.reason.contains(QLatin1String("nao/existe")));
    QVERIFY(noFolder.utterance.empty());
}

void TstPromptSet::unreadablePromptIsNotReadAgainUntilItChanges()
{
    Folder f;
    f.put("um.wav", "isto não é áudio");
    for (int i = 0; i < 3; ++i) {
        const auto r = f.prompts.speak(words({"um"}));
        QCOMPARE(r.error, SpeechError::PromptUnreadable);
        QVERIFY(r.reason.contains(QLatin1String("um.wav")));
    }
    // Three requests, one read: the failure is remembered as a good prompt would be, and still
    // reported each time.
    QCOMPARE(f.loads, 1);
    f.putTone("um.wav", 100);   // a new recording takes its place
    QCOMPARE(f.prompts.speak(words({"um"})).error, SpeechError::None);
    QCOMPARE(f.loads, 2);
}

void TstPromptSet::emptyPromptIsRefused()
{
    Folder f;
    // A sound file with no samples is reported like one that cannot be read, so an utterance never
    // gets a silent gap where a word should be.
    f.putTone("um.wav", 0);
    const auto r = f.prompts.speak(words({"um"}));
    QCOMPARE(r.error, SpeechError::PromptUnreadable);
    QVERIFY(r.utterance.empty());
}

void TstPromptSet::continuingFormsWithinAPartAndPausesBetweenParts()
{
    Folder f;
    for (const char *w : {"doze", "reais", "e", "dez", "centavos"}) {
        f.putTone((QByteArray(w) + ".wav").constData(), 100);             // final
        f.putTone((QByteArray(w) + "-continuo.wav").constData(), 50);     // going on
    }
    // "doze reais , e dez centavos": two parts.
    const auto r = f.prompts.speak(words({"doze", "reais", "e", "dez", "centavos"}, {2}), 180);
    QCOMPARE(r.error, SpeechError::None);
    // Flattens the utterance to numbers. A pause has no samples and is entered as 100000 plus its
    // length, which keeps it apart from the prompts of 50 and 100.
    QList<std::size_t> sizes;
    for (const Segment &s : r.utterance)
        sizes << (s.samples ? s.size() : 100000 + s.silence);
    // doze goes on, reais ends its part, the pause, e and dez go on, centavos ends.
    QCOMPARE(sizes, QList<std::size_t>({50, 100, 100000 + 1440, 50, 50, 100}));
    QCOMPARE(PromptSet::continuingFile(QStringLiteral("três")), QStringLiteral("tres-continuo.wav"));
    // No pause asked for: the parts follow at once.
    QCOMPARE(f.prompts.speak(words({"doze", "reais", "e", "dez", "centavos"}, {2}), 0).utterance.size(),
             std::size_t(5));
}

void TstPromptSet::aSetWithoutContinuingFormsSpeaksWithItsOnlyForms()
{
    Folder f;
    f.putTone("vinte.wav", 100);
    f.putTone("e.wav", 30);
    f.putTone("um.wav", 70);
    const auto r = f.prompts.speak(words({"vinte", "e", "um"}));
    QCOMPARE(r.error, SpeechError::None);
    // 100 + 30 + 70: the plain files joined with nothing between them.
    QCOMPARE(length(r.utterance), std::size_t(200));
    // A continuing form that cannot be read is a fault, not a reason to fall back.
    f.put("vinte-continuo.wav", "isto não é áudio");
    // A new set, so that nothing the first one remembers about the folder can decide the result.
    // The readable vinte.wav is still there and must not be used instead.
    PromptSet fresh(f.dir.path());
    QCOMPARE(fresh.speak(words({"vinte", "e", "um"})).error, SpeechError::PromptUnreadable);
}

FXO_TEST_GUILESS_MAIN(TstPromptSet)
#include "tst_promptset.moc"
