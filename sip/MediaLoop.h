#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// A thread that waits on many sockets at once (epoll) and calls each one's handler when it
// has datagrams to read. The calls' RTP and RTCP sockets are read here, off the SIP thread,
// so that signalling and audio never wait for each other.
class MediaLoop
{
public:
    using Readable = void (*)(void *owner, int fd);

    MediaLoop();
    ~MediaLoop();
    MediaLoop(const MediaLoop &) = delete;
    MediaLoop &operator=(const MediaLoop &) = delete;

    bool ok() const { return m_epoll >= 0; }
    struct Watch;
    // Watches fd; handler(owner, fd) runs on the loop's thread whenever fd is readable.
    // Null when fd cannot be watched.
    Watch *add(int fd, Readable handler, void *owner);
    // Stops watching. Once it returns, the handler is not running and never runs again.
    void remove(Watch *watch);

private:
    void run();

    int m_epoll = -1;
    int m_wake = -1;        // an eventfd that ends the loop
    std::mutex m_mutex;     // held while handlers run
    // Watches removed while the loop may still hold their events; freed once it does not.
    std::vector<Watch *> m_removed;
    std::thread m_thread;
};
