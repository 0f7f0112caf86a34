#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// The board's line clock: calls tick every 20 ms at absolute deadlines on the steady clock, so
// that the frames of a port leave evenly spaced whatever a tick costs; and once more at once
// when kicked. Each tick is given the time it stands for: its deadline, exactly 20 ms after the
// one before, however late the thread woke; or, for a kick, the time now, with beat false.
//
// The beat's work is spread over lanes, each a thread of its own ticking on the one grid of
// deadlines, so that a board of many calls has no single thread as its ceiling: a lane is
// told which it is, and serves its share of the ports.
class LineClock
{
public:
    using Tick = std::function<void(int lane, std::int64_t nowNs, bool beat)>;
    static constexpr int MaxLanes = 64;
    // Starts with one lane.
    explicit LineClock(Tick tick);

    // The steady clock the ticks are given, in nanoseconds.
    static std::int64_t now();
    // The lanes a board of the ports needs: one for every PortsPerLane, at most as many as
    // the cores this process may run on.
    static int lanesFor(int ports);
    static constexpr int PortsPerLane = 256;
    ~LineClock();
    LineClock(const LineClock &) = delete;
    LineClock &operator=(const LineClock &) = delete;

    // At least lanes lanes tick from now on (never fewer than before: a lane not needed
    // finds no ports of its own).
    void addLanes(int lanes);
    int lanes() const { return m_count.load(std::memory_order_acquire); }
    // The lane ticks as soon as it can, besides the 20 ms beat.
    void kick(int lane);
    // The scheduling the lanes' threads asked for and got (the first lane's: each asks the
    // same), for the board's log: real time where the system allows it (RLIMIT_RTPRIO, or
    // CAP_SYS_NICE), else a raised priority (RLIMIT_NICE), else the normal one, with why.
    QString priority() const;

    static constexpr int RealTimePriority = 10;   // SCHED_FIFO, low among real-time threads
    static constexpr int RaisedNice = -10;

private:
    struct Lane {
        std::mutex mutex;
        std::condition_variable wake;
        bool kicked = false;
        bool stop = false;
        std::thread thread;
    };
    void run(int lane);
    // Raises the calling thread's scheduling as far as it may; says how far.
    static QString raisePriority();

    Tick m_tick;
    const std::chrono::steady_clock::time_point m_epoch;   // the grid every lane beats on
    std::mutex m_growMutex;
    std::array<std::unique_ptr<Lane>, MaxLanes> m_lanes;
    std::atomic<int> m_count{0};
    mutable std::mutex m_priorityMutex;
    mutable std::condition_variable m_priorityKnown;
    bool m_prioritySet = false;
    QString m_priority;
};
