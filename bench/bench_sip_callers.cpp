// Callers for the board's media benchmark, in a process of their own and in plain POSIX, so
// that the board is measured as users run it and the callers cost it nothing: CALLS calls to
// the board at ADDRESS, their INVITEs at RATE a second (PCMU and telephone-event offered,
// each INVITE sent again after 1 s, four times at most), each acknowledged once answered;
// G.711 20 ms both ways from the answer, the packets spread over the 20 ms, in THREADS sets
// each sent and read by threads of their own; once every call is up it prints "up" and
// carries them SECONDS more, then hangs each up (BYE) and prints what it measured: the calls
// set up, their set-up times, and what the board sent from the line "up" on, by the kernel's
// arrival times: packets, lost, the mean interval and the 99th percentile of the worst call.
//   bench_sip_callers ADDRESS:PORT CALLS SECONDS [THREADS] [RATE]
#include "RtpPeers.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct Call {
    int rtp = -1;
    sockaddr_in rtpAddress{};
    sockaddr_in board{};         // where the board's audio comes from, from its SDP
    long invitedNs = 0, answeredNs = 0;
    int sends = 0;
    bool answered = false, ended = false;
    std::string to, contact;    // of the 200 OK: the To with its tag, the board's Contact
};

struct Sip {
    int fd = -1;
    sockaddr_in local{}, board{};
    std::string host;            // "127.0.0.1:5060"
    std::string localText;
    std::vector<Call> calls;

    void send(const std::string &message) const
    {
        ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr *>(&board), sizeof board);
    }
    std::string callId(std::size_t i) const
    {
        return "c" + std::to_string(i) + "-" + std::to_string(getpid()) + "@bench";
    }
    std::string from(std::size_t i) const { return "<sip:caller@" + localText + ">;tag=t" + std::to_string(i); }

    void invite(std::size_t i)
    {
        Call &c = calls[i];
        const std::string sdp = "v=0\r\no=- " + std::to_string(i)
                                + " 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                  "m=audio "
                                + std::to_string(ntohs(c.rtpAddress.sin_port))
                                + " RTP/AVP 0 101\r\n"
                                  "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
                                  "a=ptime:20\r\na=sendrecv\r\n";
        send("INVITE sip:bench@" + host + " SIP/2.0\r\nVia: SIP/2.0/UDP " + localText + ";branch=z9hG4bK-i"
             + std::to_string(i) + ";rport\r\nMax-Forwards: 70\r\nFrom: " + from(i) + "\r\nTo: <sip:bench@" + host
             + ">\r\nCall-ID: " + callId(i) + "\r\nCSeq: 1 INVITE\r\nContact: <sip:caller@" + localText
             + ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n"
             + sdp);
        if (!c.sends++)
            c.invitedNs = RtpPeers::now();
    }
    void inDialog(std::size_t i, const char *method, int cseq)
    {
        const Call &c = calls[i];
        send(std::string(method) + " " + c.contact + " SIP/2.0\r\nVia: SIP/2.0/UDP " + localText + ";branch=z9hG4bK-"
             + method[0] + std::to_string(i) + "-" + std::to_string(cseq)
             + ";rport\r\nMax-Forwards: 70\r\nFrom: " + from(i) + "\r\nTo: " + c.to + "\r\nCall-ID: " + callId(i)
             + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n");
    }

    // The value of a header ("Call-ID"), or of an SDP line ("m=audio "), in message.
    static std::string field(const std::string &message, const std::string &name)
    {
        const std::size_t at = message.find("\n" + name);
        if (at == std::string::npos)
            return {};
        std::size_t start = at + 1 + name.size();
        while (start < message.size() && (message[start] == ':' || message[start] == ' '))
            ++start;
        return message.substr(start, message.find_first_of("\r\n", start) - start);
    }

    // Every datagram waiting on the socket, for at most waitMs.
    void answers(int waitMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
            if (n <= 0)
                return;
            const std::string m(buffer, std::size_t(n));
            const std::string id = field(m, "Call-ID");
            if (m.rfind("SIP/2.0 ", 0) != 0 || id.size() < 2 || id[0] != 'c')
                continue;
            const std::size_t i = std::strtoul(id.c_str() + 1, nullptr, 10);
            if (i >= calls.size())
                continue;
            Call &c = calls[i];
            const int status = std::atoi(m.c_str() + 8);
            const std::string cseq = field(m, "CSeq");
            if (cseq.find("BYE") != std::string::npos) {
                c.ended = true;
            } else if (status >= 200 && status < 300) {
                if (!c.answered) {
                    c.answered = true;
                    c.answeredNs = RtpPeers::now();
                    c.to = field(m, "To");
                    const std::string contact = field(m, "Contact");
                    c.contact = contact.substr(contact.find('<') + 1, contact.find('>') - contact.find('<') - 1);
                    const std::string media = field(m, "m=audio ");
                    const std::string address = field(m, "c=IN IP4 ");
                    c.board.sin_family = AF_INET;
                    c.board.sin_port = htons(std::uint16_t(std::atoi(media.c_str())));
                    inet_pton(AF_INET, address.c_str(), &c.board.sin_addr);
                }
                inDialog(i, "ACK", 1);   // for the 200 OK sent again too
            } else if (status >= 300) {
                std::fprintf(stderr, "call %zu refused: %d\n", i, status);
                c.ended = true;
                c.sends = 99;
            }
        }
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_sip_callers ADDRESS:PORT CALLS SECONDS [THREADS] [RATE]\n");
        return 2;
    }
    RtpPeers::raiseDescriptorLimit();
    Sip sip;
    sip.host = argv[1];
    const int count = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    const int threads = std::max(1, argc > 4 ? std::atoi(argv[4]) : 1);
    const int rate = std::max(1, argc > 5 ? std::atoi(argv[5]) : 500);
    sip.board.sin_family = AF_INET;
    sip.board.sin_port = htons(std::uint16_t(std::atoi(sip.host.substr(sip.host.find(':') + 1).c_str())));
    inet_pton(AF_INET, sip.host.substr(0, sip.host.find(':')).c_str(), &sip.board.sin_addr);
    sip.fd = RtpPeers::udp(&sip.local);
    const int buffer = 8 << 20;
    ::setsockopt(sip.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sip.localText = "127.0.0.1:" + std::to_string(ntohs(sip.local.sin_port));
    sip.calls.resize(std::size_t(count));
    for (Call &c : sip.calls)
        c.rtp = RtpPeers::udp(&c.rtpAddress, 0, true);

    // The board's audio is read from the first answer on, counted from "up" on.
    std::atomic<bool> stop{false}, counting{false}, hangingUp{false};
    std::vector<std::vector<int>> fds(static_cast<std::size_t>(threads));
    std::vector<std::vector<std::size_t>> members(static_cast<std::size_t>(threads));
    for (std::size_t i = 0; i < sip.calls.size(); ++i) {
        fds[i % fds.size()].push_back(sip.calls[i].rtp);
        members[i % fds.size()].push_back(i);
    }
    std::vector<std::vector<RtpPeers::Received>> received(fds.size());
    std::vector<std::thread> readers;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        received[k].resize(fds[k].size());
        readers.emplace_back([&, k] { RtpPeers::reader(fds[k], stop, &received[k], &counting); });
    }

    const long begun = RtpPeers::now();
    std::size_t placed = 0;
    for (;;) {
        const long now = RtpPeers::now();
        for (; placed < sip.calls.size() && now - begun >= long(placed) * 1'000'000'000L / rate; ++placed)
            sip.invite(placed);
        bool waiting = placed < sip.calls.size();
        for (std::size_t i = 0; i < placed; ++i) {
            Call &c = sip.calls[i];
            if (!c.answered && c.sends < 5) {
                waiting = true;
                if (now - c.invitedNs > long(c.sends) * 1'000'000'000L)
                    sip.invite(i);
            }
        }
        if (!waiting)
            break;
        sip.answers(1);
    }
    // Every answered call sends from now on, each set of calls paced by a thread of its own.
    std::vector<std::vector<int>> sendFds(fds.size());
    std::vector<std::vector<sockaddr_in>> sendTo(fds.size());
    for (std::size_t k = 0; k < fds.size(); ++k) {
        for (std::size_t i : members[k]) {
            if (sip.calls[i].answered) {
                sendFds[k].push_back(sip.calls[i].rtp);
                sendTo[k].push_back(sip.calls[i].board);
            }
        }
    }
    std::vector<std::thread> pacers;
    for (std::size_t k = 0; k < fds.size(); ++k)
        pacers.emplace_back([&, k] { RtpPeers::pace(sendFds[k], sendTo[k], true, hangingUp); });
    int up = 0;
    std::vector<double> setup;
    for (const Call &c : sip.calls) {
        up += c.answered;
        if (c.answered)
            setup.push_back(double(c.answeredNs - c.invitedNs) / 1e6);
    }
    counting = true;
    std::printf("up %d of %d\n", up, count);
    std::fflush(stdout);
    const long measured = RtpPeers::now();
    while (RtpPeers::now() - measured < long(seconds) * 1'000'000'000L)
        sip.answers(100);   // a 200 OK sent again gets its ACK again
    counting = false;
    hangingUp = true;
    for (std::thread &t : pacers)
        t.join();
    // Hung up at the invitations' pace, each BYE sent again after a second.
    const long byes = RtpPeers::now();
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < sip.calls.size(); ++i) {
            if (!sip.calls[i].answered || sip.calls[i].ended)
                continue;
            sip.inDialog(i, "BYE", 2);
            if (i % 10 == 0) {
                sip.answers(0);
                if (round == 0)
                    RtpPeers::sleepUntil(byes + long(i) * 1'000'000'000L / rate);
            }
        }
        const long wait = RtpPeers::now();
        while (RtpPeers::now() - wait < 1'000'000'000L)
            sip.answers(50);
    }
    stop = true;
    for (std::thread &t : readers)
        t.join();

    long packets = 0, lost = 0, ended = 0;
    double worstP99 = 0, sumMean = 0;
    int measuredCalls = 0;
    for (const auto &set : received) {
        for (const RtpPeers::Received &r : set) {
            packets += r.packets;
            lost += r.lost();
            if (r.counted) {
                worstP99 = std::max(worstP99, r.percentileMs(0.99));
                sumMean += r.sumMs / double(r.counted);
                ++measuredCalls;
            }
        }
    }
    for (const Call &c : sip.calls)
        ended += c.ended;
    std::printf("set up %d of %d, set-up median %.1f ms, max %.1f ms; hung up %ld; received %ld packets, lost %ld, "
                "interval mean "
                "%.2f ms, p99 of the worst call %.1f ms\n",
                up, count, median(setup), setup.empty() ? 0.0 : *std::max_element(setup.begin(), setup.end()), ended,
                packets, lost, measuredCalls ? sumMean / measuredCalls : 0.0, worstP99);
    return up == count ? 0 : 1;
}
