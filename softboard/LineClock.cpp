/*
 * One thread sleeps until the next deadline, a kick or the stop, and calls the tick with the mutex
 * released, so the tick itself may call kick().
 */
#include "LineClock.h"

#include <pthread.h>

#include <chrono>
#include <utility>

namespace {
constexpr std::chrono::milliseconds kPeriod{20};
} // namespace

LineClock::LineClock(Tick tick) : m_tick(std::move(tick)), m_thread([this] { run(); }) {}

std::int64_t LineClock::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

LineClock::~LineClock()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void LineClock::kick()
{
    {
        std::lock_guard lock(m_mutex);
        m_kicked = true;
    }
    m_wake.notify_one();
}

void LineClock::run()
{
    pthread_setname_np(pthread_self(), "softboard-clock");
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + kPeriod;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait_until(lock, next, [this] { return m_kicked || m_stop; });
        if (m_stop)
            return;
        const bool kicked = std::exchange(m_kicked, false);
        // A kick that finds the deadline already reached is served by the beat's tick; there is no
        // second one for it.
        const bool due = Clock::now() >= next;
        lock.unlock();
        m_tick(due ? std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count() : now(), due);
        lock.lock();
        // An early kick leaves next as it was, so kicks do not shift the beat. Beats late by less
        // than about 200 ms are instead made up one after another.
        if (kicked && !due)
            continue;
        next += kPeriod;
        // After a long stall (a suspended machine) the beat starts again from now.
        if (const auto now = Clock::now(); next < now - 10 * kPeriod)
            next = now + kPeriod;
    }
}
