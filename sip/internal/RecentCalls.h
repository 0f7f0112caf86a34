#pragma once

// The calls that ended lately, for as long as their caller may still send what it sent
// before it heard the end (64 T1, 32 s): a BYE sent again is answered 200 again, and an
// INVITE sent again rings no port. Nothing but the Call-ID and the INVITE's branch is kept.
#include <QByteArray>
#include <QHash>

#include <cstdint>
#include <deque>

class RecentCalls
{
public:
    static constexpr std::int64_t kKeepNs = 32'000'000'000;

    void add(const QByteArray &callId, const QByteArray &inviteBranch, std::int64_t nowNs);
    bool has(const QByteArray &callId) const { return m_byCallId.contains(callId); }
    // The INVITE of a call that ended, sent again.
    bool hasInvite(const QByteArray &callId, const QByteArray &branch) const;
    // Lets go of those that ended kKeepNs before now.
    void forget(std::int64_t nowNs);
    qsizetype size() const { return m_byCallId.size(); }

private:
    struct Ended {
        QByteArray callId, branch;
        std::int64_t endedNs = 0;
    };
    std::deque<Ended> m_order;         // oldest first
    QHash<QByteArray, Ended> m_byCallId;
};
