/*
 * Builds an utterance of shared sound samples and pauses from the words of a spoken value, loading
 * sound files from one folder as they are first needed. speak() holds the mutex for the whole
 * value and asks find() for each word: first the continuing form where the phrase goes on, then
 * the final form. find() answers from the cache, then from the folder, and remembers a failed read
 * by the file's time and size.
 */
#include "PromptSet.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

QString PromptSet::defaultFolder(const QString &programFolder)
{
    // The console's program folder or bin/, both under the same prefix as the board's data.
    const QString folder = QDir::cleanPath(programFolder);
    // cleanPath() has dropped a trailing slash, so this suffix test also works for a folder given
    // with one.
    const bool app = folder.endsWith(QLatin1Char('/') + QLatin1String(FXO_APP_SUBDIR));
    const QString board = QDir(folder).filePath(app ? QStringLiteral(FXO_BOARD_DATA_FROM_APP)
                                                    : QStringLiteral(FXO_BOARD_DATA_FROM_BIN));
    return QDir::cleanPath(QDir(board).filePath(QStringLiteral("StockSigs")));
}

QString PromptSet::continuingFile(const QString &word)
{
    QString name = Fala::arquivoDoPrompt(word);
    // "tres.wav" has eight characters, so the insertion at 4 gives "tres-continuo.wav".
    name.insert(name.size() - 4, QStringLiteral("-continuo"));   // before ".wav"
    return name;
}

PromptSet::PromptSet(QString folder, Loader load)
    : m_folder(std::move(folder)), m_load(load ? std::move(load) : Loader([](const QString &path, QString *error) {
          return Audio::load(path, error);
      }))
{
}

// Null has two meanings, told apart by out->error: an optional form that is absent leaves it at
// None, a refusal sets it. The caller must hold m_mutex.
Audio::SharedSamples PromptSet::find(const QString &name, const QString &word, bool optional, Lookup *out)
{
    const auto refuse = [out](SpeechError error, const QString &reason) {
        out->error = error;
        out->reason = reason;
        return nullptr;
    };
    // A cached null counts as an answer too, so the folder is not searched again for an optional
    // form it lacked.
    if (const auto it = m_cache.constFind(name); it != m_cache.constEnd())
        return *it;
    const QString path = QDir(m_folder).filePath(name);
    const QFileInfo info(path);
    if (!info.exists()) {
        // The folder is checked before the optional case; otherwise a missing folder would be
        // cached as a set without continuing forms.
        if (!QFileInfo(m_folder).isDir())
            return refuse(SpeechError::StockSigsFolderMissing, QDir::toNativeSeparators(m_folder));
        if (optional) {
            m_cache.insert(name, nullptr);
            return nullptr;
        }
        return refuse(SpeechError::PromptMissing,
                      QStringLiteral("%1 (palavra \"%2\")").arg(QDir::toNativeSeparators(path), word));
    }
    const auto failed = m_failed.constFind(name);
    // An unchanged time and size repeat the stored reason without loading; a change in either one
    // lets the file be tried again.
    if (failed != m_failed.constEnd() && failed->modified == info.lastModified() && failed->size == info.size())
        return refuse(SpeechError::PromptUnreadable, failed->reason);
    QString error;
    Audio::SharedSamples samples = info.isFile() ? m_load(path, &error) : nullptr;
    if (!samples) {
        const QString reason = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path),
                                                            info.isFile() ? error : QStringLiteral("não é um arquivo"));
        m_failed.insert(name, Failure{info.lastModified(), info.size(), reason});
        return refuse(SpeechError::PromptUnreadable, reason);
    }
    m_failed.remove(name);
    m_cache.insert(name, samples);
    return samples;
}

PromptSet::Lookup PromptSet::speak(const Fala::Resultado &spoken, int pauseMs)
{
    Lookup out;
    const auto failed = [&out] {
        out.utterance.clear();
        return out;
    };
    // Held across the loads, so that two ports wanting the same prompt do not both read it.
    std::lock_guard lock(m_mutex);
    const qsizetype n = spoken.palavras.size();
    // With three words and a boundary at 2, word 0 goes on, word 1 ends its part, a pause follows,
    // and word 2 ends the value.
    for (qsizetype i = 0; i < n; ++i) {
        const QString &word = spoken.palavras[i];
        if (i > 0 && spoken.fronteiras.contains(i) && pauseMs > 0)
            out.utterance.push_back(Segment{nullptr, std::size_t(pauseMs) * Audio::Rate / 1000});
        // The last word of a part ends it: its final form; any other goes on.
        const bool last = i == n - 1 || spoken.fronteiras.contains(i + 1);
        Audio::SharedSamples prompt;
        if (!last) {
            prompt = find(continuingFile(word), word, true, &out);
            if (out.error != SpeechError::None)
                return failed();
        }
        if (!prompt)
            prompt = find(Fala::arquivoDoPrompt(word), word, false, &out);
        if (!prompt)
            return failed();
        out.utterance.push_back(Segment{prompt, 0});
    }
    return out;
}
