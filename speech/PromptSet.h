#pragma once

#include "Audio.h"
#include "SpeechError.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

// The prompts of a StockSigs folder: one WAV per word, named by Fala::arquivoDoPrompt. Each
// prompt is loaded once, converted to the line's format, and shared by every port.
class PromptSet
{
public:
    explicit PromptSet(QString folder);

    struct Lookup {
        std::vector<Audio::SharedSamples> prompts;
        SpeechError erro = SpeechError::None;
        QString motivo;
    };
    // The prompts of the words, in order; the first word missing or unreadable fails it all.
    Lookup prompts(const QStringList &palavras);
    const QString &folder() const { return m_folder; }

    // The default prompt set, made with the program, for a program in programFolder.
    static QString defaultFolder(const QString &programFolder);

private:
    QString m_folder;
    std::mutex m_mutex;
    QHash<QString, Audio::SharedSamples> m_cache;
};
