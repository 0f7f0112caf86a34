#pragma once

// What the media benchmarks share: UDP sockets on loopback that carry G.711 20 ms packets
// (12 bytes of RTP header, 160 of audio) as the far ends of calls do, paced on absolute
// deadlines, and read with epoll and recvmmsg as they come, with the kernel's arrival times
// when asked. Plain POSIX, so that its own cost is the kernel's and little else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

namespace RtpPeers {

constexpr long FrameNs = 20'000'000;
constexpr int Packet = 172;

inline long now(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1'000'000'000L + t.tv_nsec;
}

inline void sleepUntil(long deadline)
{
    timespec t{deadline / 1'000'000'000L, deadline % 1'000'000'000L};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

// A socket for every call: the open-file limit raised to the most the system allows.
inline void raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A UDP socket on 127.0.0.1, any port (or the one asked), its address in bound; -1 when none.
inline int udp(sockaddr_in *bound, std::uint16_t port = 0, bool arrivalTimes = false)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (arrivalTimes) {
        // A caller measures: a second of its calls' packets waits for it, should it be slow.
        const int on = 1, room = 256 << 10;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof *bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len);
    return fd;
}

// Sends a packet on each socket to its peer every 20 ms until stop, with the socket's index
// as the SSRC. spread: the sockets' packets a millisecond apart in 20 groups, as callers who
// began at different times send them; else all at each beat, as a board's line clock does.
inline void pace(const std::vector<int> &fds, const std::vector<sockaddr_in> &to, bool spread,
                 const std::atomic<bool> &stop)
{
    unsigned char packet[Packet] = {0x80, 0};
    std::memset(packet + 12, 0xff, Packet - 12);   // mu-law silence
    long next = now() + FrameNs;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    while (!stop) {
        for (int group = 0; group < (spread ? 20 : 1); ++group) {
            sleepUntil(next + (spread ? group * 1'000'000L : 0));
            for (std::size_t i = spread ? std::size_t(group) : 0; i < fds.size(); i += spread ? 20 : 1) {
                packet[2] = static_cast<unsigned char>(seq >> 8);
                packet[3] = static_cast<unsigned char>(seq);
                for (int b = 0; b < 4; ++b) {
                    packet[4 + b] = static_cast<unsigned char>(timestamp >> (24 - 8 * b));
                    packet[8 + b] = static_cast<unsigned char>(std::uint32_t(i) >> (24 - 8 * b));
                }
                ::sendto(fds[i], packet, sizeof packet, 0, reinterpret_cast<const sockaddr *>(&to[i]), sizeof to[i]);
            }
        }
        ++seq;
        timestamp += 160;
        next += FrameNs;
    }
}

// What one socket received: packets, the sequence numbers' range, and the intervals between
// arrivals in 0.1 ms buckets to 70 ms (the last bucket: longer).
struct Received {
    static constexpr int Buckets = 701;
    long packets = 0;
    long expected = 0;
    int lastSeq = -1;
    long lastArrivalNs = 0;
    std::vector<std::uint32_t> intervals = std::vector<std::uint32_t>(Buckets);
    double sumMs = 0;
    long counted = 0;

    std::uint32_t ssrc = 0;

    // A packet of the first source heard; another's (a stray on a port used again) is not
    // this call's.
    void take(std::uint16_t seq, std::uint32_t source, long arrivalNs)
    {
        if (lastSeq < 0)
            ssrc = source;
        else if (source != ssrc)
            return;
        if (lastSeq >= 0) {
            const auto step = static_cast<std::uint16_t>(seq - std::uint16_t(lastSeq));
            if (step == 0 || step > 0x8000)
                return;   // again, or late
            expected += step;
            const double ms = double(arrivalNs - lastArrivalNs) / 1e6;
            ++intervals[std::size_t(std::clamp(int(ms * 10 + 0.5), 0, Buckets - 1))];
            sumMs += ms;
            ++counted;
        } else {
            expected = 1;
        }
        ++packets;
        lastSeq = seq;
        lastArrivalNs = arrivalNs;
    }
    long lost() const { return std::max(0L, expected - packets); }
    double percentileMs(double p) const
    {
        long seen = 0;
        for (int b = 0; b < Buckets; ++b) {
            seen += intervals[std::size_t(b)];
            if (counted && double(seen) >= p * double(counted))
                return b / 10.0;
        }
        return 0;
    }
};

// Reads every socket's datagrams as they come, until stop. With received (one per socket,
// counted while counting is set), each RTP packet is taken with the kernel's arrival time.
inline void reader(const std::vector<int> &fds, const std::atomic<bool> &stop,
                   std::vector<Received> *received = nullptr, const std::atomic<bool> *counting = nullptr)
{
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
    }
    constexpr int kBatch = 32;
    static thread_local unsigned char buffers[kBatch][2048];
    alignas(cmsghdr) static thread_local char control[kBatch][CMSG_SPACE(sizeof(timespec))];
    mmsghdr messages[kBatch];
    iovec iov[kBatch];
    epoll_event events[128];
    while (!stop) {
        const int n = epoll_wait(ep, events, 128, 100);
        for (int e = 0; e < n; ++e) {
            const std::size_t at = events[e].data.u64;
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {buffers[i], sizeof buffers[i]};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &iov[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                if (received) {
                    messages[i].msg_hdr.msg_control = control[i];
                    messages[i].msg_hdr.msg_controllen = sizeof control[i];
                }
            }
            const int got = ::recvmmsg(fds[at], messages, kBatch, MSG_DONTWAIT, nullptr);
            if (!received || !counting || !*counting)
                continue;
            for (int i = 0; i < got; ++i) {
                const unsigned char *p = buffers[i];
                if (messages[i].msg_len < 12 || (p[0] >> 6) != 2 || (p[1] & 0x7f) != 0)
                    continue;   // audio only, not RTCP nor telephone events
                long arrival = now(CLOCK_REALTIME);
                if (cmsghdr *c = CMSG_FIRSTHDR(&messages[i].msg_hdr); c && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t{};
                    std::memcpy(&t, CMSG_DATA(c), sizeof t);
                    arrival = t.tv_sec * 1'000'000'000L + t.tv_nsec;
                }
                const std::uint32_t ssrc =
                    (std::uint32_t(p[8]) << 24) | (std::uint32_t(p[9]) << 16) | (std::uint32_t(p[10]) << 8) | p[11];
                (*received)[at].take(static_cast<std::uint16_t>((p[2] << 8) | p[3]), ssrc, arrival);
            }
        }
    }
    ::close(ep);
}

} // namespace RtpPeers
