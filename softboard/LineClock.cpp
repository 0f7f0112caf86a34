#include "LineClock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

QString LineClock::priority() const
{
    std::unique_lock lock(m_mutex);
    m_priorityKnown.wait(lock, [this] { return m_prioritySet; });
    return m_priority;
}

void LineClock::raisePriority()
{
    // A beat late is a gap the caller hears: the clock's thread asks to run before the
    // others, as far as the system lets it.
    QString got;
    rlimit rt{};
    getrlimit(RLIMIT_RTPRIO, &rt);
    sched_param param{};
    param.sched_priority = std::min<int>(RealTimePriority, rt.rlim_cur == RLIM_INFINITY || rt.rlim_cur == 0
                                                               ? RealTimePriority
                                                               : int(rt.rlim_cur));
    const int rtError = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rtError == 0) {
        got = QStringLiteral("tempo real (SCHED_FIFO, prioridade %1)").arg(param.sched_priority);
    } else {
        errno = 0;
        const auto tid = static_cast<id_t>(gettid());
        if (setpriority(PRIO_PROCESS, tid, RaisedNice) == 0) {
            got = QStringLiteral("elevada (nice %1); tempo real recusado: %2 (RLIMIT_RTPRIO %3)")
                      .arg(RaisedNice)
                      .arg(QString::fromLocal8Bit(std::strerror(rtError)))
                      .arg(rt.rlim_cur == RLIM_INFINITY ? QStringLiteral("ilimitado") : QString::number(rt.rlim_cur));
        } else {
            got = QStringLiteral("normal; tempo real e nice %1 recusados: %2 (RLIMIT_RTPRIO %3); numa unidade systemd, "
                                 "CPUSchedulingPolicy=fifo ou LimitRTPRIO= o permitem")
                      .arg(RaisedNice)
                      .arg(QString::fromLocal8Bit(std::strerror(rtError)))
                      .arg(rt.rlim_cur == RLIM_INFINITY ? QStringLiteral("ilimitado") : QString::number(rt.rlim_cur));
        }
    }
    std::lock_guard lock(m_mutex);
    m_priority = got;
    m_prioritySet = true;
    m_priorityKnown.notify_all();
}

void LineClock::run()
{
    pthread_setname_np(pthread_self(), "softboard-clock");
    raisePriority();
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + kPeriod;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait_until(lock, next, [this] { return m_kicked || m_stop; });
        if (m_stop)
            return;
        const bool kicked = std::exchange(m_kicked, false);
        const bool due = Clock::now() >= next;
        lock.unlock();
        m_tick(due ? std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count() : now(), due);
        lock.lock();
        if (kicked && !due)
            continue;
        next += kPeriod;
        // After a long stall (a suspended machine) the beat starts again from now.
        if (const auto now = Clock::now(); next < now - 10 * kPeriod)
            next = now + kPeriod;
    }
}
