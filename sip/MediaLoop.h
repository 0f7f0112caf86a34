#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

// A thread that waits on many sockets at once (epoll) and calls each one's handler when it
// has datagrams to read. The calls' RTP and RTCP sockets are read here, off the SIP thread,
// so that signalling and audio never wait for each other.
class MediaLoop
{
public:
    using Readable = std::function<void(int fd)>;

    MediaLoop();
    ~MediaLoop();
    MediaLoop(const MediaLoop &) = delete;
    MediaLoop &operator=(const MediaLoop &) = delete;

    bool ok() const { return m_epoll >= 0; }
    // Watches fd; handler runs on the loop's thread whenever fd is readable. Returns an id
    // for remove, 0 when fd cannot be watched.
    std::uint64_t add(int fd, Readable handler);
    // Stops watching. Once it returns, the handler is not running and never runs again.
    void remove(std::uint64_t id);

private:
    void run();

    int m_epoll = -1;
    int m_wake = -1;   // an eventfd that ends the loop
    std::mutex m_mutex;   // held while handlers run
    std::uint64_t m_lastId = 0;
    struct Watch {
        int fd;
        Readable handler;
    };
    std::map<std::uint64_t, Watch> m_watches;
    std::thread m_thread;
};
