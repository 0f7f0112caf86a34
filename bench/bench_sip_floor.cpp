// The floor under the board's media path: what the kernel alone costs to carry the packets of
// N G.711 calls both ways. This process sends one 172-byte packet every 20 ms on each of N UDP
// sockets, on absolute deadlines, as the board's line clock does, and reads with epoll and
// recvmmsg what a peer process sends back on each at the same rate, spread over the 20 ms as
// the call tool spreads them; it does nothing else with them. It prints its own CPU, user and
// kernel, over the seconds given, after one of warm-up.
//   bench_sip_floor CALLS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr long kFrameNs = 20'000'000;
constexpr int kPacket = 172;   // 12 bytes of RTP header and 160 of G.711

int udp(sockaddr_in *bound)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof *bound;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len);
    return fd;
}

long now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1'000'000'000L + t.tv_nsec;
}

void sleepUntil(long deadline)
{
    timespec t{deadline / 1'000'000'000L, deadline % 1'000'000'000L};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
}

// Sends a packet on each socket every 20 ms; spread: the sockets' packets a millisecond apart
// in 20 groups, else all at each beat.
void pace(const std::vector<int> &fds, const std::vector<sockaddr_in> &to, bool spread, const std::atomic<bool> &stop)
{
    unsigned char packet[kPacket] = {0x80, 0};
    long next = now() + kFrameNs;
    std::uint16_t seq = 0;
    while (!stop) {
        for (int group = 0; group < (spread ? 20 : 1); ++group) {
            sleepUntil(next + (spread ? group * 1'000'000L : 0));
            for (std::size_t i = spread ? std::size_t(group) : 0; i < fds.size(); i += spread ? 20 : 1) {
                packet[2] = static_cast<unsigned char>(seq >> 8);
                packet[3] = static_cast<unsigned char>(seq);
                ::sendto(fds[i], packet, sizeof packet, 0, reinterpret_cast<const sockaddr *>(&to[i]), sizeof to[i]);
            }
        }
        ++seq;
        next += kFrameNs;
    }
}

// Reads every socket's datagrams as they come.
void reader(const std::vector<int> &fds, const std::atomic<bool> &stop)
{
    const int ep = epoll_create1(0);
    for (int fd : fds) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    constexpr int kBatch = 32;
    static unsigned char buffers[kBatch][2048];
    mmsghdr messages[kBatch];
    iovec iov[kBatch];
    epoll_event events[128];
    while (!stop) {
        const int n = epoll_wait(ep, events, 128, 100);
        for (int e = 0; e < n; ++e) {
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {buffers[i], sizeof buffers[i]};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &iov[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            ::recvmmsg(events[e].data.fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        }
    }
    ::close(ep);
}

double cpu(bool kernel)
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const timeval &t = kernel ? u.ru_stime : u.ru_utime;
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char *argv[])
{
    const int calls = argc > 1 ? std::atoi(argv[1]) : 128;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const auto n = static_cast<std::size_t>(calls);
    std::vector<int> ours(n), theirs(n);
    std::vector<sockaddr_in> ourAddress(n), theirAddress(n);
    for (std::size_t i = 0; i < n; ++i) {
        ours[i] = udp(&ourAddress[i]);
        theirs[i] = udp(&theirAddress[i]);
    }
    const pid_t peer = fork();
    std::atomic<bool> stop{false};
    if (peer == 0) {
        // The far ends: the call tool's part, spread over the 20 ms.
        for (int fd : ours)
            ::close(fd);
        std::thread r([&] { reader(theirs, stop); });
        pace(theirs, ourAddress, true, stop);
        return 0;
    }
    for (int fd : theirs)
        ::close(fd);
    std::thread r([&] { reader(ours, stop); });
    std::thread c([&] { pace(ours, theirAddress, false, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double user0 = cpu(false), kernel0 = cpu(true);
    const long start = now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double user = cpu(false) - user0, kernel = cpu(true) - kernel0;
    const double wall = double(now() - start) / 1e9;
    stop = true;
    c.join();
    r.join();
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    std::printf("floor: %d calls, CPU %.2f%% of one core (user %.2f%%, kernel %.2f%%)\n", calls, 100 * (user + kernel) / wall,
                100 * user / wall, 100 * kernel / wall);
    return 0;
}
