#include "RateLimit.h"

#include <algorithm>

bool RateLimit::admit(const QString &subject, std::int64_t nowNs, std::int64_t *since)
{
    auto it = m_entries.find(subject);
    if (it == m_entries.end()) {
        if (m_entries.size() >= m_subjects) {
            // The subject said longest ago makes room; what it had pending is lost to the
            // count of the line that is due now.
            auto oldest = std::min_element(m_entries.begin(), m_entries.end(), [](const auto &a, const auto &b) {
                return a.second.saidNs < b.second.saidNs;
            });
            m_entries.erase(oldest);
        }
        it = m_entries.emplace(subject, Entry{nowNs, 0}).first;
        *since = 1;
        return true;
    }
    Entry &e = it->second;
    ++e.pending;
    if (nowNs - e.saidNs < m_windowNs)
        return false;
    *since = e.pending;
    e.pending = 0;
    e.saidNs = nowNs;
    return true;
}
