// Makes the board's default prompt set: says each word of a word list with espeak-ng's
// Brazilian voice and stores it at the line's format, trimmed of the voice's own leading and
// trailing silence. Also makes a single prompt from a text.
//   make-prompt --words palavras.txt --out DIR
//   make-prompt --text "arquivo um" --out FILE.wav
#include "Audio.h"
#include "Fala.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>

namespace {

bool say(const QString &text, const QString &out, const QTemporaryDir &tmp)
{
    const QString raw = tmp.filePath(QStringLiteral("raw.wav"));
    QProcess espeak;
    espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("pt-br"), QStringLiteral("-s"),
                                               QStringLiteral("160"), QStringLiteral("-w"), raw, text});
    if (!espeak.waitForFinished(30'000) || espeak.exitStatus() != QProcess::NormalExit || espeak.exitCode() != 0) {
        std::fprintf(stderr, "espeak-ng falhou para \"%s\": %s\n", qPrintable(text),
                     qPrintable(espeak.errorString()));
        return false;
    }
    QString error;
    const Audio::SharedSamples samples = Audio::load(raw, &error);
    if (!samples) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(raw), qPrintable(error));
        return false;
    }
    // Keep 10 ms around the voice so words join without gaps or clicks.
    const std::int16_t threshold = 300;
    std::size_t first = 0, last = samples->size();
    while (first < last && std::abs((*samples)[first]) < threshold)
        ++first;
    while (last > first && std::abs((*samples)[last - 1]) < threshold)
        --last;
    const std::size_t pad = Audio::Rate / 100;
    first = first > pad ? first - pad : 0;
    last = std::min(samples->size(), last + pad);
    const Audio::Samples trimmed(samples->begin() + static_cast<std::ptrdiff_t>(first),
                                 samples->begin() + static_cast<std::ptrdiff_t>(last));
    if (!Audio::save(out, trimmed, &error)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(out), qPrintable(error));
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
    parser.addOptions({words, text, out});
    parser.process(app);
    QTemporaryDir tmp;
    if (parser.isSet(text))
        return say(parser.value(text), parser.value(out), tmp) ? 0 : 1;

    QFile list(parser.value(words));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "%s: não foi possível ler\n", qPrintable(list.fileName()));
        return 1;
    }
    QDir().mkpath(parser.value(out));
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
        if (!say(spoken, QDir(parser.value(out)).filePath(Fala::arquivoDoPrompt(word)), tmp))
            return 1;
        ++made;
    }
    std::printf("%d prompts em %s\n", made, qPrintable(parser.value(out)));
    return 0;
}
