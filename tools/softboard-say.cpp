// Prints the words the software board speaks for a value, and renders the audio a port
// would carry.
//   softboard-say KIND VALUE [--format F] [--stocksigs DIR] [--wav FILE]
//   KIND: money, time, date, number, cardinal
#include "Audio.h"
#include "Fala.h"
#include "PromptSet.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("softboard-say"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Palavras e áudio que a placa de software fala para um valor."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("KIND"), QStringLiteral("money, time, date, number ou cardinal"));
    parser.addPositionalArgument(QStringLiteral("VALUE"), QStringLiteral("o valor"));
    const QCommandLineOption format(QStringLiteral("format"), QStringLiteral("formato da data (d/m/y, d/m, m/d, m/d/y)"),
                                    QStringLiteral("F"), QStringLiteral("d/m/y"));
    const QCommandLineOption stockSigs(QStringLiteral("stocksigs"), QStringLiteral("pasta dos prompts"),
                                       QStringLiteral("DIR"));
    const QCommandLineOption wav(QStringLiteral("wav"), QStringLiteral("grava o áudio da porta neste arquivo"),
                                 QStringLiteral("FILE"));
    parser.addOptions({format, stockSigs, wav});
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "uso: softboard-say KIND VALUE [--format F] [--stocksigs DIR] [--wav FILE]\n");
        return 2;
    }
    const QString kind = args[0];
    const QString value = args[1];
    Fala::Resultado r;
    if (kind == QLatin1String("money"))
        r = Fala::dinheiro(value);
    else if (kind == QLatin1String("time"))
        r = Fala::hora(value);
    else if (kind == QLatin1String("date"))
        r = Fala::data(value, parser.value(format));
    else if (kind == QLatin1String("number"))
        r = Fala::numero(value);
    else if (kind == QLatin1String("cardinal"))
        r = Fala::cardinal(value);
    else {
        std::fprintf(stderr, "tipo desconhecido: %s (money, time, date, number, cardinal)\n", qPrintable(kind));
        return 2;
    }
    if (!r.ok()) {
        std::printf("%s\n", qPrintable(speechErrorText(r.erro, r.motivo)));
        return 1;
    }
    std::printf("%s\n", qPrintable(r.palavras.join(QLatin1Char(' '))));
    if (parser.isSet(wav)) {
        const QString folder = parser.isSet(stockSigs) ? parser.value(stockSigs)
                                                       : PromptSet::defaultFolder(QCoreApplication::applicationDirPath());
        PromptSet prompts(folder);
        const PromptSet::Lookup found = prompts.prompts(r.palavras);
        if (found.erro != SpeechError::None) {
            std::fprintf(stderr, "%s\n", qPrintable(speechErrorText(found.erro, found.motivo)));
            return 1;
        }
        Audio::Samples all;
        for (const auto &p : found.prompts)
            all.insert(all.end(), p->begin(), p->end());
        QString error;
        if (!Audio::save(parser.value(wav), all, &error)) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(parser.value(wav)), qPrintable(error));
            return 1;
        }
    }
    return 0;
}
