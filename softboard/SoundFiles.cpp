#include "SoundFiles.h"

#include <QFileInfo>

Audio::SharedSamples SoundFiles::load(const QString &path, QString *error)
{
    const QFileInfo info(path);
    const QString key = info.canonicalFilePath();
    if (!key.isEmpty()) {
        std::lock_guard lock(m_mutex);
        // Files no play holds any more are forgotten as others come.
        for (auto it = m_entries.begin(); it != m_entries.end();)
            it = it->second.samples.expired() ? m_entries.erase(it) : std::next(it);
        const auto it = m_entries.find(key);
        if (it != m_entries.end() && it->second.size == info.size() && it->second.modified == info.lastModified()) {
            if (Audio::SharedSamples shared = it->second.samples.lock())
                return shared;
        }
    }
    // Read outside the lock: another port's play does not wait for this disk.
    Audio::SharedSamples samples = Audio::load(path, error);
    if (samples && !key.isEmpty()) {
        std::lock_guard lock(m_mutex);
        m_entries[key] = Entry{samples, info.size(), info.lastModified()};
    }
    return samples;
}
