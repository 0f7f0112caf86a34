/*
 * Finds one prompt per word, loading a sound file on first use and sharing its samples afterwards.
 * The first missing or unreadable prompt ends the lookup with a code, a reason and an empty list.
 */
#include "PromptSet.h"

#include "Fala.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

PromptSet::PromptSet(QString folder) : m_folder(std::move(folder)) {}

PromptSet::Lookup PromptSet::prompts(const QStringList &palavras)
{
    Lookup out;
    // Held across the loads, so that simultaneous lookups do not read the same file twice.
    std::lock_guard lock(m_mutex);
    for (const QString &palavra : palavras) {
        const QString name = Fala::arquivoDoPrompt(palavra);
        auto it = m_cache.constFind(name);
        // Failures are not cached: a file that was missing or unreadable is tried again at the
        // next lookup.
        if (it == m_cache.constEnd()) {
            const QString path = QDir(m_folder).filePath(name);
            if (!QFileInfo::exists(path)) {
                out.erro = ReturnCode::PromptMissing;
                out.motivo = QStringLiteral("%1 (palavra \"%2\")").arg(QDir::toNativeSeparators(path), palavra);
                out.prompts.clear();
                return out;
            }
            QString error;
            Audio::SharedSamples samples = Audio::load(path, &error);
            if (!samples) {
                out.erro = ReturnCode::PromptUnreadable;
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
