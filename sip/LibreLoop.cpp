/*
 * Runs a libre event loop on a thread of its own and lets other threads hand it work. start waits
 * for setup's verdict from that thread; post queues a function and wakes the loop, whose wake
 * handler runs the queue in order; stop posts a teardown that arms a grace timer, and joins the
 * thread. The mutex guards the queue and its flags, and accepting is the gate: while it is false,
 * posts are dropped.
 */
#include "LibreLoop.h"

#include "LibreProcess.h"

#include <QtGlobal>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "Libre.h"

namespace {

int maxDescriptors()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    return int(std::min<rlim_t>(limit.rlim_cur, 65536));
}

} // namespace

struct LibreLoop::State {
    std::thread thread;
    mqueue *mq = nullptr;               // the loop's thread only, once made
    mutable std::mutex mutex;
    std::deque<std::function<void()>> work;
    bool wakePending = false;
    bool accepting = false;
    bool running = false;
    tmr grace{};
    std::function<bool()> settled;   // the loop's thread, once stopping
    std::int64_t graceEndsNs = 0;

    static std::int64_t nowNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // After the grace: ends the loop once what is left has gone, or at the latest.
    static void check(void *arg)
    {
        auto *s = static_cast<State *>(arg);
        // Without a settled function the first check ends the loop; with one, it is asked again
        // every 10 ms until graceEndsNs.
        if (!s->settled || s->settled() || nowNs() >= s->graceEndsNs)
            re_cancel();
        else
            tmr_start(&s->grace, 10, &State::check, s);
    }

    static void wake(int, void *, void *arg)
    {
        auto *s = static_cast<State *>(arg);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(s->mutex);
            // Swapped out so that the work runs unlocked and may itself call post; clearing
            // wakePending here makes such a post push a new wake.
            batch.swap(s->work);
            s->wakePending = false;
        }
        for (auto &w : batch)
            w();
    }
};

LibreLoop::LibreLoop() : m_state(std::make_shared<State>()) {}

LibreLoop::~LibreLoop()
{
    if (running())
        stop({}, std::chrono::milliseconds(0));
}

bool LibreLoop::start(std::function<bool(QString *)> setup, std::function<void()> finish, QString *error)
{
    if (!LibreProcess::active()) {
        if (error)
            *error = QStringLiteral("o programa não iniciou a pilha SIP (LibreProcess)");
        return false;
    }
    // The thread uses this by reference, which holds because start does not return before the
    // verdict is in.
    std::promise<std::pair<bool, QString>> started;
    auto verdict = started.get_future();
    State *s = m_state.get();
    s->thread = std::thread([s, setup = std::move(setup), finish = std::move(finish), &started] {
        pthread_setname_np(pthread_self(), "libre");
        re_thread_init();
        // libre watches descriptors up to a number set once; the board may hold many open.
        fd_setsize(maxDescriptors());
        QString why;
        bool ok = mqueue_alloc(&s->mq, &State::wake, s) == 0;
        if (!ok)
            why = QStringLiteral("fila de mensagens do laço SIP");
        else
            ok = setup(&why);
        {
            std::lock_guard lock(s->mutex);
            // Posts made during setup are dropped, as accepting turns true only here.
            s->accepting = ok;
            s->running = ok;
        }
        started.set_value({ok, why});
        if (ok)
            re_main(nullptr);
        {
            std::lock_guard lock(s->mutex);
            s->accepting = false;
            s->work.clear();
        }
        tmr_cancel(&s->grace);
        // Also runs after a failed setup, so it must cope with whatever had been made by then.
        if (finish)
            finish();
        s->mq = static_cast<mqueue *>(mem_deref(s->mq));
        re_thread_close();
    });
    const auto [ok, why] = verdict.get();
    if (!ok) {
        s->thread.join();
        if (error)
            *error = why;
    }
    return ok;
}

void LibreLoop::post(std::function<void()> work)
{
    State *s = m_state.get();
    // Held through the push: the thread clears accepting under this lock before it frees mq, so
    // the queue still exists here.
    std::lock_guard lock(s->mutex);
    if (!s->accepting)
        return;
    s->work.push_back(std::move(work));
    if (!s->wakePending) {
        s->wakePending = true;
        mqueue_push(s->mq, 0, nullptr);
    }
}

// Must not be called on the loop's thread, which it joins. With grace 200 ms and longest 1000 ms,
// check first runs at 200 ms and stops waiting for settled at 1000 ms, both counted from the
// teardown's end.
void LibreLoop::stop(std::function<void()> teardown, std::chrono::milliseconds grace, std::function<bool()> settled,
                     std::chrono::milliseconds longest)
{
    State *s = m_state.get();
    s->settled = std::move(settled);
    s->graceEndsNs = 0;
    const auto ms = static_cast<uint64_t>(grace.count());
    const auto most = static_cast<std::int64_t>(std::max(grace, longest).count()) * 1'000'000;
    post([s, teardown = std::move(teardown), ms, most] {
        {
            std::lock_guard lock(s->mutex);
            s->accepting = false;
        }
        if (teardown)
            teardown();
        s->graceEndsNs = State::nowNs() + most;
        tmr_start(&s->grace, ms, &State::check, s);
    });
    if (s->thread.joinable())
        s->thread.join();
    std::lock_guard lock(s->mutex);
    s->running = false;
}

void LibreLoop::reserveDescriptors(int count)
{
    const int highest = std::min(count, maxDescriptors() - 1);
    // Duplicating onto a high number makes the kernel grow the descriptor table now, in one go;
    // the copy is closed at once. Nothing is done when that number is already open.
    if (highest > 2 && fcntl(highest, F_GETFD) == -1) {
        const int fd = fcntl(0, F_DUPFD, highest);
        if (fd >= 0)
            ::close(fd);
    }
}

bool LibreLoop::running() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->running;
}
