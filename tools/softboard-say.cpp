// Prints the words the software board speaks for a value, and renders the audio a port
// would carry.
//   softboard-say KIND VALUE [--format F] [--stocksigs DIR] [--wav FILE]
//   KIND: one of Fala::tipos() (money, time, date, number, cardinal, ordinal, ordinal-f, percent,
//   decimal, duration, weekday)
// Exit status: 0 spoken, 1 the value is refused (or its audio cannot be made), 2 usage.
#include "Audio.h"
#include "CommandLine.h"
#include "Fala.h"
#include "PromptSet.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>

namespace {

constexpr const char *kUsage =
    "uso: softboard-say KIND VALUE [--format F] [--parts] [--stocksigs DIR] [--wav FILE] [--pause MS]\n";

// A value may begin with a minus sign ("-2,50", "-R$ 3", "-14"): such an argument is a value,
// not an option, so negatives need no "--". It is hidden from the parser and put back.
QStringList hideNegatives(QStringList args, QStringList *hidden, const QStringList &optionsWithValues)
{
    // The minus must be followed by a digit, R$ or a space. So -2,50 and -R$ 3 match, while -h and
    // --wav do not and stay options.
    static const QRegularExpression negative(QStringLiteral("^-(\\d|R\\$|\\s)"));
    for (qsizetype i = 1; i < args.size(); ++i) {
        // After a bare -- the parser takes everything as positional by itself, so nothing more
        // needs hiding.
        if (args[i] == QLatin1String("--"))
            break;
        // An argument right after an option that takes a value belongs to that option. It must
        // stay as typed, because main puts back only positional arguments: with --pause -5, the
        // range check has to see -5 and not a placeholder.
        if (optionsWithValues.contains(args[i - 1]) || !negative.match(args[i]).hasMatch())
            continue;
        *hidden << args[i];
        // The placeholder is a control character followed by the index in hidden. The first
        // negative, say -2,50, becomes \x01 and 0; with no leading dash, the parser takes it as
        // positional.
        args[i] = QStringLiteral("\x01%1").arg(hidden->size() - 1);
    }
    return args;
}

// A value, or its audio, that cannot be had: why, on stderr, and status 1.
int refused(const QString &why)
{
    std::fprintf(stderr, "softboard-say: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const CommandLine words(app);
    QCommandLineParser parser;
    CommandLine::describe(parser, QStringLiteral("softboard-say"), QStringLiteral(FXO_VERSION), QStringLiteral(
        "Palavras e áudio que a placa de software fala para um valor.\n"
        "Sai com 0 quando o valor é falado, 1 quando é recusado, 2 para um uso errado."));
    parser.addPositionalArgument(QStringLiteral("KIND"), Fala::tipos().join(QStringLiteral(", ")));
    parser.addPositionalArgument(QStringLiteral("VALUE"), QStringLiteral("o valor"));
    const QCommandLineOption format(QStringLiteral("format"),
                                    QStringLiteral("formato da data e do dia da semana (d/m/y, d/m, m/d, m/d/y)"),
                                    QStringLiteral("F"), QStringLiteral("d/m/y"));
    const QCommandLineOption stockSigs(QStringLiteral("stocksigs"), QStringLiteral("pasta dos prompts"),
                                       QStringLiteral("DIR"));
    const QCommandLineOption wav(QStringLiteral("wav"), QStringLiteral("grava o áudio da porta neste arquivo"),
                                 QStringLiteral("FILE"));
    const QCommandLineOption parts(QStringLiteral("parts"), QStringLiteral("mostra \" , \" onde as partes do valor se "
                                                                           "encontram e a placa faz uma pausa"));
    const QCommandLineOption pause(
        QStringLiteral("pause"),
        QStringLiteral("a pausa entre as partes, em ms, no --wav (padrão %1)").arg(PromptSet::DefaultPauseMs),
        QStringLiteral("MS"), QString::number(PromptSet::DefaultPauseMs));
    parser.addOptions({format, stockSigs, wav, parts, pause});
    QStringList hidden;
    const QStringList options{QStringLiteral("--format"), QStringLiteral("--stocksigs"), QStringLiteral("--wav"),
                              QStringLiteral("--pause")};
    if (const auto status = CommandLine::parse(parser, hideNegatives(app.arguments(), &hidden, options)))
        return *status;
    QStringList args = parser.positionalArguments();
    for (QString &a : args) {
        if (a.startsWith(QLatin1Char('\x01')))
            a = hidden.value(a.mid(1).toInt());
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "%s", kUsage);
        return CommandLine::UsageStatus;
    }
    const QString kind = args[0];
    const QString value = args[1];
    const std::optional<Fala::Resultado> spoken = Fala::falar(kind, value, parser.value(format));
    if (!spoken)
        return CommandLine::refuse(QStringLiteral("tipo desconhecido: %1; os tipos são %2")
                                       .arg(kind, Fala::tipos().join(QStringLiteral(", "))));
    const Fala::Resultado &r = *spoken;
    if (!r.aceito())
        return refused(speechErrorText(r.erro, r.motivo));
    std::printf("%s\n", qPrintable(parser.isSet(parts) ? Fala::comPausas(r) : r.palavras.join(QLatin1Char(' '))));
    if (parser.isSet(wav)) {
        const QString folder = parser.isSet(stockSigs)
                                   ? parser.value(stockSigs)
                                   : PromptSet::defaultFolder(QCoreApplication::applicationDirPath());
        bool pauseOk = false;
        const int pauseMs = parser.value(pause).toInt(&pauseOk);
        if (!pauseOk || pauseMs < 0 || pauseMs > 2000)
            return CommandLine::refuse(QStringLiteral("--pause: de 0 a 2000 ms, não \"%1\"").arg(parser.value(pause)));
        PromptSet prompts(folder);
        const PromptSet::Lookup found = prompts.speak(r, pauseMs);
        if (found.error != SpeechError::None)
            return refused(speechErrorText(found.error, found.reason));
        const Audio::Samples all = flatten(found.utterance);
        QString error;
        if (!Audio::save(parser.value(wav), all, &error))
            return refused(error);
    }
    return 0;
}
