#pragma once

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// The board's line clock: calls tick every 20 ms on a thread of its own, at absolute
// deadlines on the steady clock, so that the frames of a port leave evenly spaced whatever a
// tick costs; and once more at once when kicked. Each tick is given the time it stands for:
// its deadline, exactly 20 ms after the one before, however late the thread woke; or, for a
// kick, the time now, with beat false.
class LineClock
{
public:
    using Tick = std::function<void(std::int64_t nowNs, bool beat)>;
    explicit LineClock(Tick tick);

    // The steady clock the ticks are given, in nanoseconds.
    static std::int64_t now();
    ~LineClock();
    LineClock(const LineClock &) = delete;
    LineClock &operator=(const LineClock &) = delete;

    // Ticks as soon as it can, besides the 20 ms beat.
    void kick();
    // The scheduling the clock's thread asked for and got, for the board's log: real time
    // where the system allows it (RLIMIT_RTPRIO, or CAP_SYS_NICE), else a raised priority
    // (RLIMIT_NICE), else the normal one, with why.
    QString priority() const;

    static constexpr int RealTimePriority = 10;   // SCHED_FIFO, low among real-time threads
    static constexpr int RaisedNice = -10;

private:
    void run();
    void raisePriority();

    Tick m_tick;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_kicked = false;
    bool m_stop = false;
    bool m_prioritySet = false;
    QString m_priority;
    mutable std::condition_variable m_priorityKnown;
    std::thread m_thread;
};
