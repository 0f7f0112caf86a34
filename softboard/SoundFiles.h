#pragma once

#include "Audio.h"

#include <QDateTime>
#include <QString>

#include <map>
#include <memory>
#include <mutex>

// The sound files a board plays, each decoded once and shared by every port that plays it:
// read-only, and let go with the last play list that holds it. A file changed on disk since
// is read anew. Safe from any thread.
class SoundFiles
{
public:
    Audio::SharedSamples load(const QString &path, QString *error);

private:
    struct Entry {
        std::weak_ptr<const Audio::Samples> samples;
        qint64 size = 0;
        QDateTime modified;
    };
    std::mutex m_mutex;
    std::map<QString, Entry> m_entries;
};
