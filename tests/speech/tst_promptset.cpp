#include "PromptSet.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TstPromptSet : public QObject
{
    Q_OBJECT

    struct Folder {
        QTemporaryDir dir;
        int loads = 0;
        PromptSet prompts{dir.path(), [this](const QString &path, QString *error) {
                              ++loads;
                              return Audio::load(path, error);
                          }};
        void put(const char *name, const QByteArray &bytes) const
        {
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
};

void TstPromptSet::loadedOnceAndShared()
{
    Folder f;
    f.putTone("um.wav", 100);
    f.putTone("dois.wav", 200);
    const auto a = f.prompts.prompts({QStringLiteral("um"), QStringLiteral("dois"), QStringLiteral("um")});
    QCOMPARE(a.erro, SpeechError::None);
    QCOMPARE(a.prompts.size(), std::size_t(3));
    QCOMPARE(a.prompts[0], a.prompts[2]);
    QCOMPARE(a.prompts[1]->size(), std::size_t(200));
    f.prompts.prompts({QStringLiteral("dois")});
    QCOMPARE(f.loads, 2);
}

void TstPromptSet::missingPromptAndMissingFolder()
{
    Folder f;
    const auto missing = f.prompts.prompts({QStringLiteral("três")});
    QCOMPARE(missing.erro, SpeechError::PromptMissing);
    QVERIFY2(missing.motivo.contains(QLatin1String("tres.wav")) && missing.motivo.contains(QStringLiteral("três")),
             qPrintable(missing.motivo));

    PromptSet nowhere(f.dir.filePath(QStringLiteral("nao/existe")));
    const auto noFolder = nowhere.prompts({QStringLiteral("um")});
    QCOMPARE(noFolder.erro, SpeechError::StockSigsFolderMissing);
    QVERIFY(noFolder.motivo.contains(QLatin1String("nao/existe")));
    QVERIFY(noFolder.prompts.empty());
}

void TstPromptSet::unreadablePromptIsNotReadAgainUntilItChanges()
{
    Folder f;
    f.put("um.wav", "isto não é áudio");
    for (int i = 0; i < 3; ++i) {
        const auto r = f.prompts.prompts({QStringLiteral("um")});
        QCOMPARE(r.erro, SpeechError::PromptUnreadable);
        QVERIFY(r.motivo.contains(QLatin1String("um.wav")));
    }
    QCOMPARE(f.loads, 1);
    f.putTone("um.wav", 100);   // a new recording takes its place
    QCOMPARE(f.prompts.prompts({QStringLiteral("um")}).erro, SpeechError::None);
    QCOMPARE(f.loads, 2);
}

void TstPromptSet::emptyPromptIsRefused()
{
    Folder f;
    f.putTone("um.wav", 0);
    const auto r = f.prompts.prompts({QStringLiteral("um")});
    QCOMPARE(r.erro, SpeechError::PromptUnreadable);
    QVERIFY(r.prompts.empty());
}

QTEST_GUILESS_MAIN(TstPromptSet)
#include "tst_promptset.moc"
