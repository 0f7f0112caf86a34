#include "PromptSet.h"

#include "Fala.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

QString PromptSet::defaultFolder(const QString &programFolder)
{
    return QDir::cleanPath(QDir(programFolder).filePath(QStringLiteral(FXO_PROMPTS_FROM_BIN)));
}

PromptSet::PromptSet(QString folder) : m_folder(std::move(folder)) {}

PromptSet::Lookup PromptSet::prompts(const QStringList &palavras)
{
    Lookup out;
    std::lock_guard lock(m_mutex);
    for (const QString &palavra : palavras) {
        const QString name = Fala::arquivoDoPrompt(palavra);
        auto it = m_cache.constFind(name);
        if (it == m_cache.constEnd()) {
            const QString path = QDir(m_folder).filePath(name);
            if (!QFileInfo::exists(path)) {
                out.erro = SpeechError::PromptMissing;
                out.motivo = QStringLiteral("%1 (palavra \"%2\")").arg(QDir::toNativeSeparators(path), palavra);
                out.prompts.clear();
                return out;
            }
            QString error;
            Audio::SharedSamples samples = Audio::load(path, &error);
            if (!samples) {
                out.erro = SpeechError::PromptUnreadable;
                out.motivo = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), error);
                out.prompts.clear();
                return out;
            }
            it = m_cache.insert(name, samples);
        }
        out.prompts.push_back(*it);
    }
    return out;
}
