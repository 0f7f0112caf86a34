// Makes the board's default prompt set: says each word of a word list with espeak-ng's
// Brazilian voice, twice (as the end of a phrase, "três", and as a phrase that goes on,
// "três,"), and stores each at the line's format, levelled and with clean edges
// (PromptLevel::shape). Also makes a single prompt from a text.
//   make-prompt --words palavras.txt --out DIR [--level DBOV]
//   make-prompt --text "arquivo um" --out FILE.wav [--level DBOV]
#include "Audio.h"
#include "Fala.h"
#include "PromptLevel.h"
#include "PromptSet.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

// A word said alone is drawn out, as at the end of a sentence: said at 200 words a minute,
// the words joined into a phrase keep the pace of the same words said as one sentence at
// espeak's own 160 (bench_prompts measures it).
constexpr int kWordsPerMinute = 200;

bool say(const QString &text, const QString &out, double level, const QTemporaryDir &tmp)
{
    const QString raw = tmp.filePath(QStringLiteral("raw.wav"));
    QProcess espeak;
    // espeak-ng opens its sound library even when it writes a file, and that makes the
    // user's ~/.config/pulse: it gets a configuration folder of its own instead.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp.path());
    espeak.setProcessEnvironment(env);
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("pt-br"), QStringLiteral("-s"),
                                               QString::number(kWordsPerMinute), QStringLiteral("-w"), raw, text});
    if (!espeak.waitForFinished(30'000) || espeak.exitStatus() != QProcess::NormalExit || espeak.exitCode() != 0) {
        std::fprintf(stderr, "espeak-ng falhou para \"%s\": %s\n", qPrintable(text), qPrintable(espeak.errorString()));
        return false;
    }
    QString error;
    const Audio::SharedSamples samples = Audio::load(raw, &error);
    if (!samples) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(raw), qPrintable(error));
        return false;
    }
    const Audio::Samples prompt = PromptLevel::shape(*samples, level);
    if (prompt.empty()) {
        std::fprintf(stderr, "\"%s\": espeak-ng não disse nada\n", qPrintable(text));
        return false;
    }
    if (!Audio::save(out, prompt, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption words(QStringLiteral("words"), QStringLiteral("word list"), QStringLiteral("file"));
    const QCommandLineOption text(QStringLiteral("text"), QStringLiteral("text to say"), QStringLiteral("text"));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("folder or file"), QStringLiteral("path"));
    const QCommandLineOption level(QStringLiteral("level"), QStringLiteral("active level in dBov"),
                                   QStringLiteral("dBov"), QString::number(PromptLevel::TargetDbov));
    parser.addOptions({words, text, out, level});
    parser.process(app);
    bool ok = false;
    const double dbov = QLocale::c().toDouble(parser.value(level), &ok);
    if (!ok || dbov > -3 || dbov < -60) {
        std::fprintf(stderr, "--level: de -60 a -3 dBov\n");
        return 2;
    }
    QTemporaryDir tmp;
    if (parser.isSet(text))
        return say(parser.value(text), parser.value(out), dbov, tmp) ? 0 : 1;

    QFile list(parser.value(words));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "%s: não foi possível ler\n", qPrintable(list.fileName()));
        return 1;
    }
    const QDir folder(parser.value(out));
    QDir().mkpath(folder.path());
    QTextStream in(&list);
    in.setEncoding(QStringConverter::Utf8);
    int made = 0;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList cols = line.split(QLatin1Char('\t'));
        const QString word = cols[0].trimmed();
        const QString spoken = cols.size() > 1 ? cols[1].trimmed() : word;
        // A clause that ends in a comma keeps espeak's pitch up: the phrase goes on.
        if (!say(spoken, folder.filePath(Fala::arquivoDoPrompt(word)), dbov, tmp)
            || !say(spoken + QLatin1Char(','), folder.filePath(PromptSet::continuingFile(word)), dbov, tmp))
            return 1;
        made += 2;
    }
    std::printf("%d prompts em %s\n", made, qPrintable(folder.path()));
    return 0;
}
