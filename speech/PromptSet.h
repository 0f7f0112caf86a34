#pragma once

#include "Audio.h"
#include "SpeechError.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <vector>

// The prompts of a StockSigs folder: one sound file per word, named by Fala::arquivoDoPrompt.
// Each prompt is loaded once, converted to the line's format, and shared by every port. A
// prompt that cannot be read is not read again until its file changes.
class PromptSet
{
public:
    using Loader = std::function<Audio::SharedSamples(const QString &path, QString *error)>;

    explicit PromptSet(QString folder, Loader load = {});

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
    struct Failure {
        QDateTime modified;
        qint64 size = 0;
        QString motivo;
    };

    QString m_folder;
    Loader m_load;
    std::mutex m_mutex;
    QHash<QString, Audio::SharedSamples> m_cache;
    QHash<QString, Failure> m_failed;
};
