#pragma once

#include "LineState.h"

#include <QtGlobal>

#include <atomic>
#include <cstdint>

// A port's line: on hook, ringing or off hook, and the call it carries. The board holds its
// lock around every use.
struct PortLine {
    LineState state = LineState::OnHook;
    std::uint64_t call = 0;   // changes with every call offered, answered or ended, so stale rings stop
    std::uint64_t id = 0;     // the line's call, from its offer to the hang-up; 0: none
    int ringsLeft = 0;        // 0: the caller waits forever; -1: the last ring has sounded
    std::int32_t settleMs = 0;
    qint64 answeredNs = 0;
    bool farEnd = false;      // off hook with a caller on the line, who hears the port
    qint64 farEndGoneNs = 0;  // when the far end hung up, the port still off hook; 0: it did not
    std::atomic<std::int64_t> *counts = nullptr;   // the board's ports by state, kept as the state changes

    // The call callId rings an on-hook line; the result names its rings.
    std::uint64_t offer(int maxRings, std::uint64_t callId)
    {
        move(LineState::Ringing);
        ringsLeft = maxRings > 0 ? maxRings : 0;
        id = callId;
        return ++call;
    }
    // Off hook; the caller of a ringing call is now on the line. A line taken off hook with
    // no call ringing carries one of its own, newCallId, with no caller.
    void answer(std::int32_t settle, qint64 nowNs, std::uint64_t newCallId)
    {
        farEnd = state == LineState::Ringing;
        if (!farEnd)
            id = newCallId;
        move(LineState::OffHook);
        settleMs = settle;
        answeredNs = nowNs;
        ++call;
    }
    // Off hook to call out, as the call newCallId; its far end is on the line once it answers.
    void dial(qint64 nowNs, std::uint64_t newCallId)
    {
        state = LineState::OffHook;
        farEnd = false;
        id = newCallId;
        settleMs = 0;
        answeredNs = nowNs;
        ++call;
    }
    void hangUp()
    {
        move(LineState::OnHook);
        farEnd = false;
        farEndGoneNs = 0;
        id = 0;
        ++call;
    }
    void move(LineState to)
    {
        if (counts && to != state) {
            counts[int(state)].fetch_sub(1, std::memory_order_relaxed);
            counts[int(to)].fetch_add(1, std::memory_order_relaxed);
        }
        state = to;
    }
    // Whether the event of the call callId is for the line's call.
    bool carries(std::uint64_t callId) const { return callId != 0 && callId == id; }

    enum class Ring { Sounds, GivesUp, Stale };
    // One more ring of the call: it sounds, or the ring limit is past and the line goes back
    // on hook, or the call no longer rings.
    Ring ring(std::uint64_t ringing)
    {
        if (state != LineState::Ringing || call != ringing)
            return Ring::Stale;
        if (ringsLeft < 0) {
            hangUp();
            return Ring::GivesUp;
        }
        if (ringsLeft > 0 && --ringsLeft == 0)
            ringsLeft = -1;
        return Ring::Sounds;
    }
};
