// How a prompt set sounds, in numbers: the spread of the prompts' active levels (ITU-T P.56,
// full band and 300-3400 Hz), their peaks and the silence before them; and, over twelve
// phrases of every kind, the largest level jump and sample step where two words join, and how long each
// phrase lasts against espeak-ng saying the same words as one sentence, with a comma where
// its parts meet.
//   bench_prompts [STOCKSIGS] [--pause MS]
#include "Fala.h"
#include "PromptLevel.h"
#include "PromptSet.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// One row of the phrase table: both strings go to Fala::falar as Latin-1, so keep them to that
// character set.
struct Phrase {
    const char *kind;
    const char *value;
};

// The voice of a recording: from the first to the last sample above the silence.
std::size_t voiced(const Audio::Samples &s)
{
    const PromptLevel::Edges e = PromptLevel::edges(s);
    // The sizes are unsigned, so the comparison keeps the subtraction from wrapping round when the
    // two silences cover the whole recording; that case gives 0. With 8,000 samples, a lead of 400
    // and a tail of 600, the voice is 7,000.
    return s.size() > e.lead + e.tail ? s.size() - e.lead - e.tail : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int pause = PromptSet::DefaultPauseMs;
    // Both the option and its value are removed, so that whatever is left first in args is the
    // folder. A value that is not a number reads as 0.
    if (const auto i = args.indexOf(QStringLiteral("--pause")); i >= 0 && i + 1 < args.size()) {
        pause = args[i + 1].toInt();
        args.remove(i, 2);
    }
    const QString folder = args.isEmpty()
        ? PromptSet::defaultFolder(QCoreApplication::applicationDirPath())
        : args.first();

    // The prompts themselves.
    double minFull = 1e9, maxFull = -1e9, minBand = 1e9, maxBand = -1e9, worstPeak = -1e9;
    QString quietestFull, loudestFull, quietestBand, loudestBand;
    std::size_t minLead = SIZE_MAX, minTail = SIZE_MAX;
    int count = 0;
    for (const QString &word : Fala::vocabulario()) {
        // Each word has two recordings, its plain prompt and the one from continuingFile, and both
        // count in the same spread.
        for (const QString &file : {Fala::arquivoDoPrompt(word), PromptSet::continuingFile(word)}) {
            // A file that does not load is skipped and left out of the count, so the printed
            // number of prompts tells how much of the vocabulary was measured.
            const Audio::SharedSamples s = Audio::load(QDir(folder).filePath(file), nullptr);
            if (!s)
                continue;
            ++count;
            const double full = PromptLevel::activeLevel(*s, false);
            const double band = PromptLevel::activeLevel(*s, true);
            // Moves one bound and remembers the file that set it; lower picks the direction. The
            // comparison is strict, so of two files at the same level the first one met is named.
            const auto extreme = [&file](double level, bool lower, double *bound, QString *which) {
                if (lower ? level < *bound : level > *bound) {
                    *bound = level;
                    *which = file;
                }
            };
            extreme(full, true, &minFull, &quietestFull);
            extreme(full, false, &maxFull, &loudestFull);
            extreme(band, true, &minBand, &quietestBand);
            extreme(band, false, &maxBand, &loudestBand);
            worstPeak = std::max(worstPeak, PromptLevel::peak(*s));
            const PromptLevel::Edges e = PromptLevel::edges(*s);
            minLead = std::min(minLead, e.lead);
            minTail = std::min(minTail, e.tail);
        }
    }
    std::printf("%d prompts in %s\n", count, qPrintable(folder));
    std::printf("level spread: %.1f dB full band (%.1f dBov %s to %.1f dBov %s)\n", maxFull - minFull, minFull,
                qPrintable(quietestFull), maxFull, qPrintable(loudestFull));
    std::printf("level spread: %.1f dB in 300-3400 Hz (%.1f dBov %s to %.1f dBov %s)\n", maxBand - minBand, minBand,
                qPrintable(quietestBand), maxBand, qPrintable(loudestBand));
    // Dividing by 8.0 takes 8 samples to a millisecond: 400 samples print as 50.0 ms.
    std::printf("peak: %.2f dBFS; least silence before a prompt: %zu samples (%.1f ms), after: %zu (%.1f ms)\n",
                worstPeak, minLead, double(minLead) / 8.0, minTail, double(minTail) / 8.0);

    const Phrase phrases[] = {
        {"money", "1234,56"},   {"money", "0,01"},           {"money", "987.654.321,99"},
        {"time", "12:34"},      {"time", "00:00:01"},        {"time", "23:59:59"},
        {"date", "01/01/2000"}, {"date", "25/12/1999"},      {"cardinal", "1000000"},
        {"cardinal", "101"},    {"cardinal", "-42"},         {"number", "0800-123-4567"},
        {"cardinal", "2000000000005"}, {"ordinal", "1999"}, {"ordinal-f", "21"},
        {"percent", "12,5%"},   {"decimal", "3,05"},         {"duration", "3661"},
        {"weekday", "29/02/2024"},
    };
    PromptSet prompts(folder);
    // Holds the one frase.wav that espeak-ng writes afresh for each phrase; the folder is deleted
    // when main returns.
    QTemporaryDir tmp;
    double worstJump = 0, worstJumpBand = 0, worstRatio = 0;
    int worstStep = 0;
    std::printf("%-9s %-15s %8s %8s %6s\n", "kind", "value", "phrase", "sentence", "ratio");
    for (const Phrase &p : phrases) {
        // The result is dereferenced without a test, so a row added to the table must be one that
        // falar can say.
        const Fala::Resultado r = *Fala::falar(QString::fromLatin1(p.kind), QString::fromLatin1(p.value));
        const PromptSet::Lookup spoken = prompts.speak(r, pause);
        if (spoken.error != SpeechError::None) {
            std::fprintf(stderr, "%s\n", qPrintable(speechErrorText(spoken.error, spoken.reason)));
            return 1;
        }
        // Starts at null for each phrase, so the last word of one is not compared with the first
        // of the next. It points into spoken.utterance, which lives until the end of this pass.
        const Segment *previous = nullptr;
        for (const Segment &s : spoken.utterance) {
            if (!s.samples) {
                previous = nullptr;   // a pause: the words do not join
                continue;
            }
            if (previous) {
                // Compares the levels of the two whole recordings, not of the samples around the
                // join: -20.0 dBov followed by -23.5 is a jump of 3.5 dB, as it is the other way
                // round.
                worstJump = std::max(worstJump, std::abs(PromptLevel::activeLevel(*previous->samples, false)
                                                         - PromptLevel::activeLevel(*s.samples, false)));
                worstJumpBand = std::max(worstJumpBand, std::abs(PromptLevel::activeLevel(*previous->samples, true)
                                                                 - PromptLevel::activeLevel(*s.samples, true)));
                // The gap between the last sample of one word and the first of the next: 120
                // followed by -80 is a step of 200. Both recordings must hold at least one sample.
                worstStep = std::max(worstStep, std::abs(int(previous->samples->back()) - int(s.samples->front())));
            }
            previous = &s;
        }
        // The same words as one sentence, a comma where the parts meet.
        const QString sentence = Fala::comPausas(r).replace(QStringLiteral(" , "), QStringLiteral(", "));
        const QString wav = tmp.filePath(QStringLiteral("frase.wav"));
        QProcess espeak;
        espeak.start(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("pt-br"), QStringLiteral("-s"),
                                                   QStringLiteral("160"), QStringLiteral("-w"), wav, sentence});
        // waitForFinished is also false when the program could not be started or runs past 30
        // seconds, so the exit code is looked at only after a run that ended.
        if (!espeak.waitForFinished(30'000) || espeak.exitCode() != 0) {
            std::fprintf(stderr, "espeak-ng failed\n");
            return 1;
        }
        const Audio::SharedSamples said = Audio::load(wav, nullptr);
        // Only the silence at the two ends is cut, here and for the sentence; pauses between the
        // parts stay in, so a longer pause raises the ratio.
        const double phraseS = double(voiced(flatten(spoken.utterance))) / Audio::Rate;
        // A recording that does not load, or has no voice in it, gives 0 seconds and then a ratio
        // of 0, which cannot become the worst. Otherwise 3.0 s against 2.5 s gives 1.20.
        const double sentenceS = said ? double(voiced(*said)) / Audio::Rate : 0;
        const double ratio = sentenceS > 0 ? phraseS / sentenceS : 0;
        worstRatio = std::max(worstRatio, ratio);
        std::printf("%-9s %-15s %7.2fs %7.2fs %6.2f\n", p.kind, p.value, phraseS, sentenceS, ratio);
    }
    std::printf("joins: largest level jump %.1f dB full band, %.1f dB in 300-3400 Hz; largest sample step %d\n",
                worstJump, worstJumpBand, worstStep);
    std::printf("phrases: at most %.2f times the sentence (pause %d ms where parts meet)\n", worstRatio, pause);
    return 0;
}
