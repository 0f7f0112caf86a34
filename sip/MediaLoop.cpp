#include "MediaLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
    ev.data.u64 = 0;   // no watch has id 0
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
    m_thread = std::thread([this] { run(); });
}

MediaLoop::~MediaLoop()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    if (m_epoll >= 0)
        ::close(m_epoll);
    if (m_wake >= 0)
        ::close(m_wake);
}

std::uint64_t MediaLoop::add(int fd, Readable handler)
{
    if (m_epoll < 0)
        return 0;
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = ++m_lastId;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
        return 0;
    m_watches.emplace(id, Watch{fd, std::move(handler)});
    return id;
}

void MediaLoop::remove(std::uint64_t id)
{
    if (!id)
        return;
    std::lock_guard lock(m_mutex);
    const auto it = m_watches.find(id);
    if (it == m_watches.end())
        return;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    m_watches.erase(it);
}

void MediaLoop::run()
{
    pthread_setname_np(pthread_self(), "sip-media");
    constexpr int kEvents = 64;
    epoll_event events[kEvents];
    for (;;) {
        const int n = epoll_wait(m_epoll, events, kEvents, -1);
        if (n < 0)
            continue;   // EINTR
        std::lock_guard lock(m_mutex);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0)
                return;
            // A watch removed since epoll_wait returned is skipped: its handler may be gone.
            const auto it = m_watches.find(events[i].data.u64);
            if (it != m_watches.end())
                it->second.handler(it->second.fd);
        }
    }
}
