#pragma once

#include <QString>

#include <cstdint>
#include <map>

// Log lines about one subject (a peer's address) at most once a window, however often it
// happens: the first time is said at once, and what happened meanwhile is counted and said
// with the next line. It keeps at most `subjects` subjects; past that, the oldest is said and
// forgotten, so a flood from many addresses stays bounded too. One thread at a time.
class RateLimit
{
public:
    explicit RateLimit(std::int64_t windowNs = 10'000'000'000, std::size_t subjects = 256)
        : m_windowNs(windowNs), m_subjects(subjects)
    {
    }

    // Something happened about subject at nowNs. True when a line is due; *since then holds
    // how many happenings since the last line (this one included).
    bool admit(const QString &subject, std::int64_t nowNs, std::int64_t *since);
    // Happenings of subjects not said yet, each with its count; clears them.
    template<typename Say>
    void flush(Say say)
    {
        for (auto &[subject, entry] : m_entries) {
            if (entry.pending > 0)
                say(subject, entry.pending);
        }
        m_entries.clear();
    }

private:
    struct Entry {
        std::int64_t saidNs = 0;
        std::int64_t pending = 0;
    };
    std::int64_t m_windowNs;
    std::size_t m_subjects;
    std::map<QString, Entry> m_entries;
};
