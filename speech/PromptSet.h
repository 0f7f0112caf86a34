#pragma once

#include "Audio.h"
#include "Fala.h"
#include "SpeechError.h"
#include "Utterance.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

// The prompts of a StockSigs folder: one sound file per word, named by Fala::arquivoDoPrompt
// ("tres.wav"), spoken as the end of a phrase; and, where the set has it, a second one
// spoken as a phrase goes on ("tres-continuo.wav"). Each prompt is loaded once, converted to
// the line's format, and shared by every port. A prompt that cannot be read is not read
// again until its file changes.
class PromptSet
{
public:
    using Loader = std::function<Audio::SharedSamples(const QString &path, QString *error)>;

    // The pause where two parts of a value meet.
    static constexpr int DefaultPauseMs = 180;

    explicit PromptSet(QString folder, Loader load = {});

    struct Lookup {
        Utterance utterance;
        SpeechError error = SpeechError::None;
        QString reason;
    };
    // The value as spoken: each word's prompt in turn, in its continuing form within a part
    // (its only form when the set has no continuing one) and in its final form at the end of
    // a part, with pauseMs of silence where two parts meet. The first word whose prompt is
    // missing or unreadable fails it all.
    Lookup speak(const Fala::Resultado &spoken, int pauseMs = DefaultPauseMs);
    const QString &folder() const { return m_folder; }

    // The file of a word's continuing form.
    static QString continuingFile(const QString &word);
    // The default prompt set, made with the program, for a program in programFolder (bin/
    // or the console's program folder).
    static QString defaultFolder(const QString &programFolder);

private:
    struct Failure {
        QDateTime modified;
        qint64 size = 0;
        QString reason;
    };
    // A prompt by file name; optional: a missing file is no error, and null.
    Audio::SharedSamples find(const QString &name, const QString &word, bool optional, Lookup *out);

    QString m_folder;
    Loader m_load;
    std::mutex m_mutex;
    QHash<QString, Audio::SharedSamples> m_cache;   // null: an optional form the set lacks
    QHash<QString, Failure> m_failed;
};
