/*
 * Runs threads that call one shared function on a common 20 ms grid, and early when kicked. The
 * constructor starts the first, addLanes starts more, and the destructor stops and joins them.
 * Each thread works from its own Lane, where kick and the destructor set flags under its mutex for
 * run to read. The tick runs with that mutex released, so a kick does not wait for a tick to
 * finish.
 */
#include "LineClock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace {
constexpr std::chrono::milliseconds kPeriod{20};
} // namespace

LineClock::LineClock(Tick tick) : m_tick(std::move(tick)), m_epoch(std::chrono::steady_clock::now())
{
    addLanes(1);
}

std::int64_t LineClock::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int LineClock::lanesFor(int ports)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    // Rounds up: 600 ports give (600 + 255) / 256 = 3 lanes, if there are that many cores. The
    // clamp keeps one lane even for no ports.
    const int wanted = (ports + PortsPerLane - 1) / PortsPerLane;
    return std::clamp(std::min(wanted, cores), 1, MaxLanes);
}

LineClock::~LineClock()
{
    const int count = lanes();
    for (int i = 0; i < count; ++i) {
        Lane &lane = *m_lanes[std::size_t(i)];
        {
            // Set under the mutex, the flag cannot slip in between run's check of it and its wait,
            // where the notification would be lost until the next deadline.
            std::lock_guard lock(lane.mutex);
            lane.stop = true;
        }
        lane.wake.notify_one();
    }
    for (int i = 0; i < count; ++i)
        m_lanes[std::size_t(i)]->thread.join();
}

void LineClock::addLanes(int lanes)
{
    std::lock_guard grow(m_growMutex);
    for (int i = m_count.load(); i < std::min(lanes, MaxLanes); ++i) {
        m_lanes[std::size_t(i)] = std::make_unique<Lane>();
        m_lanes[std::size_t(i)]->thread = std::thread([this, i] { run(i); });
        // Published last: lanes() loads it with acquire, so an index below the count leads to a
        // fully built Lane.
        m_count.store(i + 1, std::memory_order_release);
    }
}

QString LineClock::priority() const
{
    std::unique_lock lock(m_priorityMutex);
    m_priorityKnown.wait(lock, [this] { return m_prioritySet; });
    return m_priority;
}

QString LineClock::raisePriority()
{
    // A beat late is a gap the caller hears: the clock's threads ask to run before the
    // others, as far as the system lets them.
    QString got;
    rlimit rt{};
    getrlimit(RLIMIT_RTPRIO, &rt);
    sched_param param{};
    // A limit of 5 asks for 5, one of 50 for 10. A limit of 0 still asks for 10, which
    // CAP_SYS_NICE may allow.
    param.sched_priority = std::min<int>(RealTimePriority, rt.rlim_cur == RLIM_INFINITY || rt.rlim_cur == 0
                                                               ? RealTimePriority
                                                               : int(rt.rlim_cur));
    const int rtError = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (rtError == 0) {
        got = QStringLiteral("tempo real (SCHED_FIFO, prioridade %1)").arg(param.sched_priority);
    } else {
        errno = 0;
        const auto tid = static_cast<id_t>(gettid());
        // On Linux the nice value belongs to the thread, so passing the thread's id leaves the
        // other threads as they were.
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
    return got;
}

void LineClock::kick(int lane)
{
    if (lane < 0 || lane >= lanes())
        return;
    Lane &l = *m_lanes[std::size_t(lane)];
    {
        std::lock_guard lock(l.mutex);
        // The flag outlasts the notification: a kick during a tick is found by the next wait, and
        // several before that make one tick.
        l.kicked = true;
    }
    l.wake.notify_one();
}

void LineClock::run(int index)
{
    const std::string name = index == 0 ? std::string("softboard-clock") : "softboard-clk" + std::to_string(index);
    pthread_setname_np(pthread_self(), name.c_str());
    const QString priority = raisePriority();
    if (index == 0) {
        std::lock_guard lock(m_priorityMutex);
        m_priority = priority;
        m_prioritySet = true;
        m_priorityKnown.notify_all();
    }
    using Clock = std::chrono::steady_clock;
    Lane &lane = *m_lanes[std::size_t(index)];
    // The next deadline of the grid, which every lane shares.
    const auto gridAfter = [this](Clock::time_point t) { return m_epoch + ((t - m_epoch) / kPeriod + 1) * kPeriod; };
    // Strictly after the time given: 47 ms past the epoch yields (47 / 20 + 1) * 20 = 60 ms, and
    // so does exactly 40.
    auto next = gridAfter(Clock::now());
    std::unique_lock lock(lane.mutex);
    for (;;) {
        lane.wake.wait_until(lock, next, [&] { return lane.kicked || lane.stop; });
        if (lane.stop)
            return;
        const bool kicked = std::exchange(lane.kicked, false);
        const bool due = Clock::now() >= next;
        lock.unlock();
        m_tick(index,
               due ? std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count() : now(),
               due);
        lock.lock();
        // A tick ahead of the deadline leaves it as it was, so kicks do not shift the grid; a kick
        // that meets the beat is served by it.
        if (kicked && !due)
            continue;
        // Stepped from the deadline, not from the wake-up: a lane 90 ms behind runs its missed
        // beats back to back, each with its own time.
        next += kPeriod;
        // After a long stall (a suspended machine) the beat starts again from now.
        if (const auto now = Clock::now(); next < now - 10 * kPeriod)
            next = gridAfter(now);
    }
}
