#include "PromptSet.h"

#include "Fala.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

QString PromptSet::defaultFolder(const QString &programFolder)
{
    return QDir::cleanPath(QDir(programFolder).filePath(QStringLiteral(FXO_PROMPTS_FROM_BIN)));
}

PromptSet::PromptSet(QString folder, Loader load)
    : m_folder(std::move(folder)), m_load(load ? std::move(load) : Loader([](const QString &path, QString *error) {
          return Audio::load(path, error);
      }))
{
}

PromptSet::Lookup PromptSet::prompts(const QStringList &palavras)
{
    Lookup out;
    const auto refuse = [&out](SpeechError erro, const QString &motivo) {
        out.erro = erro;
        out.motivo = motivo;
        out.prompts.clear();
        return out;
    };
    std::lock_guard lock(m_mutex);
    for (const QString &palavra : palavras) {
        const QString name = Fala::arquivoDoPrompt(palavra);
        auto it = m_cache.constFind(name);
        if (it == m_cache.constEnd()) {
            const QString path = QDir(m_folder).filePath(name);
            const QFileInfo info(path);
            if (!info.exists()) {
                if (!QFileInfo(m_folder).isDir())
                    return refuse(SpeechError::StockSigsFolderMissing, QDir::toNativeSeparators(m_folder));
                return refuse(SpeechError::PromptMissing,
                              QStringLiteral("%1 (palavra \"%2\")").arg(QDir::toNativeSeparators(path), palavra));
            }
            const auto failed = m_failed.constFind(name);
            if (failed != m_failed.constEnd() && failed->modified == info.lastModified() && failed->size == info.size())
                return refuse(SpeechError::PromptUnreadable, failed->motivo);
            QString error;
            Audio::SharedSamples samples = info.isFile() ? m_load(path, &error) : nullptr;
            if (!samples) {
                const QString motivo = QStringLiteral("%1: %2").arg(
                    QDir::toNativeSeparators(path), info.isFile() ? error : QStringLiteral("não é um arquivo"));
                m_failed.insert(name, Failure{info.lastModified(), info.size(), motivo});
                return refuse(SpeechError::PromptUnreadable, motivo);
            }
            m_failed.remove(name);
            it = m_cache.insert(name, samples);
        }
        out.prompts.push_back(*it);
    }
    return out;
}
