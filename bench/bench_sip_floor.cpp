// The floor under the board's media path: what the kernel alone costs to carry the packets of
// N G.711 calls both ways. This process sends one 172-byte packet every 20 ms on each of N UDP
// sockets, on absolute deadlines, as the board's line clock does, and reads with epoll and
// recvmmsg what a peer process sends back on each at the same rate, spread over the 20 ms as
// callers spread them; it does nothing else with them. With THREADS, the sockets are split
// into that many sets, each sent and read by threads of its own, as a board of that many
// media threads would. It prints its own CPU, user and kernel, over the seconds given, after
// one of warm-up.
//   bench_sip_floor CALLS SECONDS [THREADS]
#include "RtpPeers.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

double cpu(bool kernel)
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const timeval &t = kernel ? u.ru_stime : u.ru_utime;
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// Sets of the sockets, one for each of threads.
std::vector<std::vector<int>> split(const std::vector<int> &fds, int threads)
{
    std::vector<std::vector<int>> sets(std::size_t(std::max(threads, 1)));
    for (std::size_t i = 0; i < fds.size(); ++i)
        sets[i % sets.size()].push_back(fds[i]);
    return sets;
}

std::vector<std::vector<sockaddr_in>> split(const std::vector<sockaddr_in> &to, int threads)
{
    std::vector<std::vector<sockaddr_in>> sets(std::size_t(std::max(threads, 1)));
    for (std::size_t i = 0; i < to.size(); ++i)
        sets[i % sets.size()].push_back(to[i]);
    return sets;
}

// Threads that send on and read every set of sockets until stop.
std::vector<std::thread> carry(const std::vector<int> &fds, const std::vector<sockaddr_in> &to, int threads,
                               bool spread, const std::atomic<bool> &stop)
{
    static std::vector<std::vector<int>> fdSets;
    static std::vector<std::vector<sockaddr_in>> toSets;
    fdSets = split(fds, threads);
    toSets = split(to, threads);
    std::vector<std::thread> running;
    for (std::size_t k = 0; k < fdSets.size(); ++k) {
        running.emplace_back([&stop, k] { RtpPeers::reader(fdSets[k], stop); });
        running.emplace_back([&stop, k, spread] { RtpPeers::pace(fdSets[k], toSets[k], spread, stop); });
    }
    return running;
}

} // namespace

int main(int argc, char *argv[])
{
    const int calls = argc > 1 ? std::atoi(argv[1]) : 128;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    RtpPeers::raiseDescriptorLimit();
    const auto n = static_cast<std::size_t>(calls);
    std::vector<int> ours(n), theirs(n);
    std::vector<sockaddr_in> ourAddress(n), theirAddress(n);
    for (std::size_t i = 0; i < n; ++i) {
        ours[i] = RtpPeers::udp(&ourAddress[i]);
        theirs[i] = RtpPeers::udp(&theirAddress[i]);
    }
    const pid_t peer = fork();
    std::atomic<bool> stop{false};
    if (peer == 0) {
        // The far ends: the callers' part, spread over the 20 ms.
        for (int fd : ours)
            ::close(fd);
        for (std::thread &t : carry(theirs, ourAddress, threads, true, stop))
            t.join();
        return 0;
    }
    for (int fd : theirs)
        ::close(fd);
    std::vector<std::thread> running = carry(ours, theirAddress, threads, false, stop);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double user0 = cpu(false), kernel0 = cpu(true);
    const long start = RtpPeers::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double user = cpu(false) - user0, kernel = cpu(true) - kernel0;
    const double wall = double(RtpPeers::now() - start) / 1e9;
    stop = true;
    for (std::thread &t : running)
        t.join();
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    std::printf("floor: %d calls, %d threads, CPU %.2f%% of one core (user %.2f%%, kernel %.2f%%)\n", calls, threads,
                100 * (user + kernel) / wall, 100 * user / wall, 100 * kernel / wall);
    return 0;
}
