#include "PromptSet.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

QString PromptSet::defaultFolder(const QString &programFolder)
{
    // The console's program folder or bin/, both under the same prefix as the board's data.
    const QString folder = QDir::cleanPath(programFolder);
    const bool app = folder.endsWith(QLatin1Char('/') + QLatin1String(FXO_APP_SUBDIR));
    const QString board = QDir(folder).filePath(app ? QStringLiteral(FXO_BOARD_DATA_FROM_APP)
                                                    : QStringLiteral(FXO_BOARD_DATA_FROM_BIN));
    return QDir::cleanPath(QDir(board).filePath(QStringLiteral("StockSigs")));
}

QString PromptSet::continuingFile(const QString &palavra)
{
    QString name = Fala::arquivoDoPrompt(palavra);
    name.insert(name.size() - 4, QStringLiteral("-continuo"));   // before ".wav"
    return name;
}

PromptSet::PromptSet(QString folder, Loader load)
    : m_folder(std::move(folder)), m_load(load ? std::move(load) : Loader([](const QString &path, QString *error) {
          return Audio::load(path, error);
      }))
{
}

Audio::SharedSamples PromptSet::find(const QString &name, const QString &palavra, bool optional, Lookup *out)
{
    const auto refuse = [out](SpeechError erro, const QString &motivo) {
        out->erro = erro;
        out->motivo = motivo;
        return nullptr;
    };
    if (const auto it = m_cache.constFind(name); it != m_cache.constEnd())
        return *it;
    const QString path = QDir(m_folder).filePath(name);
    const QFileInfo info(path);
    if (!info.exists()) {
        if (!QFileInfo(m_folder).isDir())
            return refuse(SpeechError::StockSigsFolderMissing, QDir::toNativeSeparators(m_folder));
        if (optional) {
            m_cache.insert(name, nullptr);
            return nullptr;
        }
        return refuse(SpeechError::PromptMissing,
                      QStringLiteral("%1 (palavra \"%2\")").arg(QDir::toNativeSeparators(path), palavra));
    }
    const auto failed = m_failed.constFind(name);
    if (failed != m_failed.constEnd() && failed->modified == info.lastModified() && failed->size == info.size())
        return refuse(SpeechError::PromptUnreadable, failed->motivo);
    QString error;
    Audio::SharedSamples samples = info.isFile() ? m_load(path, &error) : nullptr;
    if (!samples) {
        const QString motivo = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path),
                                                            info.isFile() ? error : QStringLiteral("não é um arquivo"));
        m_failed.insert(name, Failure{info.lastModified(), info.size(), motivo});
        return refuse(SpeechError::PromptUnreadable, motivo);
    }
    m_failed.remove(name);
    m_cache.insert(name, samples);
    return samples;
}

PromptSet::Lookup PromptSet::speak(const Fala::Resultado &fala, int pauseMs)
{
    Lookup out;
    const auto failed = [&out] {
        out.utterance.clear();
        return out;
    };
    std::lock_guard lock(m_mutex);
    const qsizetype n = fala.palavras.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QString &palavra = fala.palavras[i];
        if (i > 0 && fala.fronteiras.contains(i) && pauseMs > 0)
            out.utterance.push_back(Segment{nullptr, std::size_t(pauseMs) * Audio::Rate / 1000});
        // The last word of a part ends it: its final form; any other goes on.
        const bool last = i == n - 1 || fala.fronteiras.contains(i + 1);
        Audio::SharedSamples prompt;
        if (!last) {
            prompt = find(continuingFile(palavra), palavra, true, &out);
            if (out.erro != SpeechError::None)
                return failed();
        }
        if (!prompt)
            prompt = find(Fala::arquivoDoPrompt(palavra), palavra, false, &out);
        if (!prompt)
            return failed();
        out.utterance.push_back(Segment{prompt, 0});
    }
    return out;
}
