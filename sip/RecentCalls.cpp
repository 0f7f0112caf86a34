/*
 * Holds ended calls twice: in a queue by time of ending, for expiry from the front, and in a hash
 * by Call-ID, for lookup. Times given to add must not go backwards, or an entry outstays its time.
 */
#include "RecentCalls.h"

void RecentCalls::add(const QByteArray &callId, const QByteArray &inviteBranch, std::int64_t nowNs)
{
    const Ended e{callId, inviteBranch, nowNs};
    m_order.push_back(e);
    // Replaces an earlier entry with the same Call-ID.
    m_byCallId.insert(callId, e);
}

bool RecentCalls::hasInvite(const QByteArray &callId, const QByteArray &branch) const
{
    const auto it = m_byCallId.constFind(callId);
    return it != m_byCallId.cend() && it->branch == branch;
}

void RecentCalls::forget(std::int64_t nowNs)
{
    while (!m_order.empty() && nowNs - m_order.front().endedNs >= kKeepNs) {
        const Ended &e = m_order.front();
        // A Call-ID that ended again later stays for its later end.
        const auto it = m_byCallId.find(e.callId);
        if (it != m_byCallId.end() && it->endedNs == e.endedNs)
            m_byCallId.erase(it);
        m_order.pop_front();
    }
}
