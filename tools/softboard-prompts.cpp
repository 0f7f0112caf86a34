// Checks a prompt set, as people replace the default one with recordings, and levels one.
//   softboard-prompts check DIR         every word the rules speak: its prompt present and readable,
//                                       its format, length, level and edges; exit 0 when complete
//   softboard-prompts level DIR OUT     a levelled, trimmed copy of every sound file in DIR, at 8 kHz
#include "Audio.h"
#include "CommandLine.h"
#include "Fala.h"
#include "PromptLevel.h"
#include "PromptSet.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <cmath>
#include <cstdio>

namespace {

// Divides by Audio::Rate, so it holds only for samples already at that rate; at 8000 a second, 80
// samples give 10.0.
double ms(std::size_t samples) { return double(samples) * 1000.0 / Audio::Rate; }

// One prompt's line: what it is and what is wrong with it.
bool report(const QString &path, double target)
{
    // The result says only whether the file could be read. A prompt with a wrong level, peak or
    // edge is printed as FORA and still returns true, so it leaves check's exit status alone.
    const QString name = QFileInfo(path).fileName();
    Audio::FileInfo info;
    QString error;
    // Samples are loaded only once inspect has accepted the file; a failure of either leaves s
    // null, and one branch reports both.
    const Audio::SharedSamples s = Audio::inspect(path, &info, &error) ? Audio::load(path, &error) : nullptr;
    if (!s) {
        std::printf("ILEGÍVEL  %s: %s\n", qPrintable(name), qPrintable(error));
        return false;
    }
    const double level = PromptLevel::activeLevel(*s, true);
    const double peak = PromptLevel::peak(*s);
    const PromptLevel::Edges e = PromptLevel::edges(*s);
    QStringList faults;
    // Written as a negated "within" so that a level that is not a number also counts as a fault; a
    // plain "greater than" would let it through. The difference keeps its sign: -26.5 against a
    // target of -20 shows -6.5, too quiet.
    if (!(std::abs(level - target) <= PromptLevel::Tolerance))
        faults << QStringLiteral("nível %1 dB do alvo").arg(level - target, 0, 'f', 1);
    if (peak > PromptLevel::MaxPeakDbfs)
        faults << QStringLiteral("pico acima de %1 dBFS").arg(PromptLevel::MaxPeakDbfs, 0, 'f', 0);
    // Compared in samples and turned into milliseconds only for the message; a lead of exactly
    // EdgeSamples passes.
    if (e.lead < std::size_t(PromptLevel::EdgeSamples))
        faults << QStringLiteral("voz começa em %1 ms").arg(ms(e.lead), 0, 'f', 1);
    if (e.tail < std::size_t(PromptLevel::EdgeSamples))
        faults << QStringLiteral("voz termina a %1 ms do fim").arg(ms(e.tail), 0, 'f', 1);
    // The duration comes from the loaded samples over Audio::Rate, whereas info.rate and
    // info.channels are what inspect gave for the file.
    std::printf("%-9s %-24s %s, %d Hz, %d canal(is), %.2f s, nível %.1f dBov, pico %.1f dBFS, antes %.1f ms, depois "
                "%.1f ms%s\n",
                faults.isEmpty() ? "ok" : "FORA", qPrintable(name), qPrintable(info.format), info.rate, info.channels,
                double(s->size()) / Audio::Rate, level, peak, ms(e.lead), ms(e.tail),
                faults.isEmpty() ? "" : qPrintable(QStringLiteral(": ") + faults.join(QStringLiteral("; "))));
    return true;
}

// Walks the vocabulary rather than the folder, so a word without a file is noticed. Returns 2 when
// the folder does not exist.
int check(const QString &folder, double target)
{
    const QDir dir(folder);
    if (!dir.exists()) {
        std::fprintf(stderr, "softboard-prompts: pasta não encontrada: %s\n", qPrintable(folder));
        return 2;
    }
    int missing = 0, unreadable = 0, noContinuing = 0;
    QStringList known;
    for (const QString &word : Fala::vocabulario()) {
        // Each word has two possible files. Both names go into known, present or not, so that the
        // last loop can tell which files belong to no word.
        const QString final = Fala::arquivoDoPrompt(word);
        const QString continuing = PromptSet::continuingFile(word);
        known << final << continuing;
        if (!dir.exists(final)) {
            std::printf("FALTA     %-24s (palavra \"%s\")\n", qPrintable(final), qPrintable(word));
            ++missing;
        } else if (!report(dir.filePath(final), target)) {
            ++unreadable;
        }
        // A continuing form is optional: its absence is only counted, for the summary. One that
        // exists but cannot be read counts as unreadable, so a single word can add two to that
        // count.
        if (!dir.exists(continuing))
            ++noContinuing;
        else if (!report(dir.filePath(continuing), target))
            ++unreadable;
    }
    // Extra files are listed for information and do not change the result; subfolders are not
    // looked into.
    for (const QString &file : dir.entryList(QDir::Files)) {
        if (!known.contains(file))
            std::printf("sem uso   %s\n", qPrintable(file));
    }
    const auto words = Fala::vocabulario().size();
    std::printf(
        "%lld palavras: %d sem prompt, %d ilegíveis, %d sem forma contínua (usam a final); alvo %.1f dBov ± %.0f dB\n",
        static_cast<long long>(words), missing, unreadable, noContinuing, target, PromptLevel::Tolerance);
    // With nothing missing or unreadable and 12 words lacking a continuing form the status is 0;
    // one missing final prompt makes it 1.
    return missing == 0 && unreadable == 0 ? 0 : 1;
}

int level(const QString &from, const QString &to, double target)
{
    const QDir in(from);
    // The source is tested first, so a mistyped DIR does not leave an empty output folder behind.
    // mkpath also succeeds when the folder already exists.
    if (!in.exists() || !QDir().mkpath(to)) {
        std::fprintf(stderr, "softboard-prompts: %s ou %s não pode ser usada\n", qPrintable(from), qPrintable(to));
        return 2;
    }
    int failed = 0, made = 0;
    // Every file is tried, whatever its extension: one that cannot be loaded is counted as failed
    // and the rest still go on, but the exit status becomes 1.
    for (const QString &file : in.entryList(QDir::Files)) {
        QString error;
        const Audio::SharedSamples s = Audio::load(in.filePath(file), &error);
        if (!s) {
            std::printf("ILEGÍVEL  %s: %s\n", qPrintable(file), qPrintable(error));
            ++failed;
            continue;
        }
        const Audio::Samples shaped = PromptLevel::shape(*s, target);
        // Only the last extension is replaced: "a.b.mp3" becomes "a.b.wav".
        const QString out = QDir(to).filePath(QFileInfo(file).completeBaseName() + QStringLiteral(".wav"));
        // Empty samples are caught before save, which leaves error unset, hence the separate "sem
        // voz" text.
        if (shaped.empty() || !Audio::save(out, shaped, &error)) {
            std::printf("FALHOU    %s: %s\n", qPrintable(file), shaped.empty() ? "sem voz" : qPrintable(error));
            ++failed;
            continue;
        }
        // The level shown is measured again on the shaped samples, so it is the one reached, not
        // the one asked for.
        std::printf("ok        %s -> %s (%.1f dBov)\n", qPrintable(file), qPrintable(out),
                    PromptLevel::activeLevel(shaped, true));
        ++made;
    }
    std::printf("%d prompts nivelados em %s, %d falharam\n", made, qPrintable(to), failed);
    return failed == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const CommandLine words(app);
    QCommandLineParser parser;
    CommandLine::describe(parser, QStringLiteral("softboard-prompts"), QStringLiteral(FXO_VERSION),
                          QStringLiteral("Confere um conjunto de prompts (check PASTA) ou faz uma cópia nivelada dele "
                                         "(level PASTA SAÍDA).\n"
                                         "check sai com 0 quando toda palavra tem prompt legível, 1 quando falta ou "
                                         "não se lê algum, 2 para um uso errado."));
    parser.addPositionalArgument(QStringLiteral("comando"), QStringLiteral("check ou level"));
    // This option shares its name with the command "level" but applies to check too. Help text and
    // default value come from the same constant, so they stay in step.
    const QCommandLineOption target(QStringLiteral("level"),
                                    QStringLiteral("o nível alvo em dBov (padrão %1)").arg(PromptLevel::TargetDbov),
                                    QStringLiteral("dBov"), QString::number(PromptLevel::TargetDbov));
    parser.addOption(target);
    if (const auto status = CommandLine::parse(parser, app.arguments()))
        return *status;
    bool ok = false;
    // The C locale makes the decimal sign a point on every system: "-26.5" is read, "-26,5" leaves
    // ok false.
    const double dbov = QLocale::c().toDouble(parser.value(target), &ok);
    const QStringList args = parser.positionalArguments();
    // The size is tested before args[0] is read, so an empty command line falls through to the
    // usage text, as does an unreadable --level.
    if (ok && args.size() == 2 && args[0] == QLatin1String("check"))
        return check(args[1], dbov);
    if (ok && args.size() == 3 && args[0] == QLatin1String("level"))
        return level(args[1], args[2], dbov);
    std::fprintf(stderr, "uso: softboard-prompts check PASTA | softboard-prompts level PASTA SAÍDA [--level dBov]\n");
    return CommandLine::UsageStatus;
}
