// softboard-prompts on sets a person might bring: complete, incomplete, loud and unlevelled.
#include "Audio.h"
#include "Fala.h"
#include "PromptLevel.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

// Runs softboard-prompts as a child process and checks its exit status and its report on stdout.
// The stock set must pass "check" with 0; a set with one recording absent and one replaced by
// plain text must end in 1, with each problem listed by file; a folder that does not exist must
// end in 2. The tones of recordings() take the place of a person's own prompts. The last test
// passes them through "level" and then "check", so the second command judges what the first one
// wrote.
class TstPromptsTool : public QObject
{
    Q_OBJECT

    static int run(const QStringList &args, QString *out)
    {
        QProcess p;
        p.start(QStringLiteral(FXO_BIN_DIR "/softboard-prompts"), args);
        p.waitForFinished(60'000);
        *out = QString::fromUtf8(p.readAllStandardOutput());
        return p.exitCode();
    }
    // A set of loud, unlevelled 16 kHz recordings: one per word but the given ones.
    static void recordings(const QTemporaryDir &dir, const QStringList &skip)
    {
        int i = 0;
        for (const QString &word : Fala::vocabulario()) {
            // Counted before the skip test, so a word keeps its pitch whichever others are left
            // out: the first word steps 0.21 radians a sample, the second 0.22.
            ++i;
            if (skip.contains(word))
                continue;
            // 500 silent samples, 3000 of tone (indexes 500 to 3499), then 500 silent ones.
            Audio::Samples s(4000, 0);
            for (std::size_t n = 0; n < 3000; ++n)
                s[500 + n] = std::int16_t(20000 * std::sin(double(n) * (0.2 + 0.01 * i)));
            Audio::save(dir.filePath(Fala::arquivoDoPrompt(word)), s, nullptr);
        }
    }

private slots:
    void theMadeSetIsComplete();
    void missingAndUnreadablePromptsAreListed();
    void levelMakesASetThatChecksClean();
};

void TstPromptsTool::theMadeSetIsComplete()
{
    QString out;
    QCOMPARE(run({QStringLiteral("check"), QStringLiteral(FXO_STOCKSIGS)}, &out), 0);
    QVERIFY2(out.contains(QStringLiteral("0 sem prompt, 0 ilegíveis, 0 sem forma contínua")),
             qPrintable(out.right(300)));
    QVERIFY(!out.contains(QStringLiteral("FORA")));
}

void TstPromptsTool::missingAndUnreadablePromptsAreListed()
{
    QTemporaryDir dir;
    recordings(dir, {QStringLiteral("três")});
    // WriteOnly truncates, so text replaces whatever recordings() wrote under this name: a file
    // that is there but holds no audio, to be told apart from one that is absent.
    QFile bad(dir.filePath(QStringLiteral("cem.wav")));
    bad.open(QIODevice::WriteOnly);
    bad.write("isto não é áudio");
    bad.close();
    QString out;
    QCOMPARE(run({QStringLiteral("check"), dir.path()}, &out), 1);
    QVERIFY2(out.contains(QStringLiteral("FALTA     tres.wav")) && out.contains(QStringLiteral("palavra \"três\"")),
             qPrintable(out));
    QVERIFY(out.contains(QStringLiteral("ILEGÍVEL  cem.wav")));
    // Loud recordings are flagged, with their figures.
    QVERIFY(out.contains(
        QRegularExpression(QStringLiteral("FORA +um\\.wav +WAV.*8000 Hz, 1 canal\\(is\\).*nível .* dB do alvo"))));
    // Every word of the rules is checked, and none of these recordings has a continuing form.
    const auto words = Fala::vocabulario().size();
    // arg() fills both %1 marks with the one number, so the count of words and the count without a
    // continuing form must be equal.
    QVERIFY2(out.contains(QStringLiteral("%1 palavras: 1 sem prompt, 1 ilegíveis, %1 sem forma contínua").arg(words)),
             qPrintable(out.right(300)));
    QCOMPARE(run({QStringLiteral("check"), dir.filePath(QStringLiteral("nao-existe"))}, &out), 2);
}

void TstPromptsTool::levelMakesASetThatChecksClean()
{
    QTemporaryDir in, out;
    recordings(in, {});
    QString said;
    QCOMPARE(run({QStringLiteral("level"), in.path(), out.path()}, &said), 0);
    // run() overwrites "said", so the search below reads the report of "check", not that of
    // "level".
    QCOMPARE(run({QStringLiteral("check"), out.path()}, &said), 0);
    QVERIFY2(!said.contains(QStringLiteral("FORA")), qPrintable(said.left(2000)));
}

FXO_TEST_GUILESS_MAIN(TstPromptsTool)
#include "tst_promptstool.moc"
