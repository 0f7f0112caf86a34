/*
 * Runs one epoll thread that calls a function pointer for each readable descriptor. add puts a
 * heap-allocated watch's pointer in the epoll event; remove unregisters it and parks it for later
 * deletion, because a batch already returned by epoll_wait may still carry that pointer. One mutex
 * covers registration, removal and the dispatch of a batch, so remove waits for running handlers.
 */
#include "MediaLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct MediaLoop::Watch {
    int fd;
    Readable handler;
    void *owner;
    bool live;
};

MediaLoop::MediaLoop()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_epoll < 0 || m_wake < 0) {
        if (m_epoll >= 0)
            ::close(m_epoll);
        m_epoll = -1;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;   // the wake-up has no watch
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
    m_thread = std::thread([this] { run(); });
}

MediaLoop::~MediaLoop()
{
    if (m_thread.joinable()) {
        // Makes the eventfd readable: run meets its null pointer and returns, which lets join
        // finish.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    for (Watch *w : m_removed)
        delete w;
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wake >= 0)
        ::close(m_wake);
}

MediaLoop::Watch *MediaLoop::add(int fd, Readable handler, void *owner)
{
    if (m_epoll < 0)
        return nullptr;
    auto *w = new Watch{fd, handler, owner, true};
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = w;
    std::lock_guard lock(m_mutex);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        delete w;
        return nullptr;
    }
    return w;
}

void MediaLoop::remove(Watch *w)
{
    if (!w)
        return;
    std::lock_guard lock(m_mutex);
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, w->fd, nullptr);
    w->live = false;
    m_removed.push_back(w);
}

void MediaLoop::run()
{
    pthread_setname_np(pthread_self(), "sip-media");
    constexpr int kEvents = 128;
    epoll_event events[kEvents];
    std::vector<Watch *> freed;
    for (;;) {
        const int n = epoll_wait(m_epoll, events, kEvents, -1);
        if (n < 0)
            continue;   // EINTR
        {
            // Held for the whole batch and not recursive, so a handler that called add or remove
            // would deadlock on it. A slow handler also delays both.
            std::lock_guard lock(m_mutex);
            for (int i = 0; i < n; ++i) {
                auto *w = static_cast<Watch *>(events[i].data.ptr);
                if (!w)
                    return;
                // A watch removed since epoll_wait returned is skipped: its owner may be gone.
                if (w->live)
                    w->handler(w->owner, w->fd);
            }
            // No event still held refers to a watch removed before this point.
            freed.swap(m_removed);
        }
        // Deleted outside the lock, so that add and remove don't wait for it.
        for (Watch *w : freed)
            delete w;
        freed.clear();
    }
}
