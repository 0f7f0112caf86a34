/*
 * Writes and reads compound RTCP packets with libre's encoder and decoder. encode puts a sender or
 * receiver report first, then the CNAME, then a BYE if asked, with writeBlock and writeSdes called
 * back to fill in the bodies; decode copies what concerns our stream into Heard. The Interval
 * passed to encode carries the counts of the last report from one call to the next.
 */
#include "Rtcp.h"

#include <algorithm>
#include <ctime>

namespace {

constexpr std::uint64_t kNtpEpochOffset = 2208988800ULL;   // 1900 to 1970, in seconds

// Wall-clock time as NTP's 32.32 fixed point: half a second, 500000000 ns, gives a fraction of
// 2147483648. The shifted nanoseconds stay below 2^62, so they fit the 64 bits.
void ntpNow(std::uint32_t *seconds, std::uint32_t *fraction)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    *seconds = std::uint32_t(std::uint64_t(ts.tv_sec) + kNtpEpochOffset);
    *fraction = std::uint32_t((std::uint64_t(ts.tv_nsec) << 32) / 1'000'000'000ULL);
}

struct BlockArgs {
    const Rtcp::Reception *reception;
    Rtcp::Interval *interval;
    std::int64_t nowNs;
};

int writeBlock(mbuf *mb, void *arg)
{
    const auto *a = static_cast<const BlockArgs *>(arg);
    const Rtcp::Reception &r = *a->reception;
    if (!r.ssrc)
        return 0;
    // Loss since the previous report: 100 expected and 90 received give (10 << 8) / 100 = 25.
    // Total loss would give 256, hence the cap at 255; duplicates can make the loss negative,
    // which counts as 0.
    const std::int64_t expectedInterval = r.expected - a->interval->expected;
    const std::int64_t receivedInterval = r.received - a->interval->received;
    const std::int64_t lostInterval = expectedInterval - receivedInterval;
    // Moved forward even if a write below fails, so a call that writes a block uses up its
    // interval.
    a->interval->expected = r.expected;
    a->interval->received = r.received;
    const std::uint32_t fraction =
        expectedInterval > 0 && lostInterval > 0
            ? std::uint32_t(std::min<std::int64_t>(255, (lostInterval << 8) / expectedInterval))
            : 0;
    // The field has 24 signed bits; -1 goes out as 0xffffff.
    const std::int64_t lost = std::clamp<std::int64_t>(r.expected - r.received, -0x800000, 0x7fffff);
    std::uint32_t dlsr = 0;
    // Time since their last sender report in 1/65536 s: half a second is 32768. It stays 0 when
    // none has come.
    if (r.lastSr)
        dlsr = std::uint32_t(double(a->nowNs - r.lastSrArrivalNs) / 1e9 * 65536.0);
    int err = mbuf_write_u32(mb, htonl(r.ssrc));
    err |= mbuf_write_u32(mb, htonl(fraction << 24 | (std::uint32_t(lost) & 0xffffff)));
    err |= mbuf_write_u32(mb, htonl(r.extendedMax));
    err |= mbuf_write_u32(mb, htonl(r.jitter));
    err |= mbuf_write_u32(mb, htonl(r.lastSr));
    err |= mbuf_write_u32(mb, htonl(dlsr));
    return err;
}

struct SdesArgs {
    std::uint32_t ssrc;
    const char *cname;
};

int writeSdes(mbuf *mb, void *arg)
{
    const auto *a = static_cast<const SdesArgs *>(arg);
    return rtcp_sdes_encode(mb, a->ssrc, 1, RTCP_SDES_CNAME, a->cname);
}

} // namespace

namespace Rtcp {

// The middle 32 bits of the timestamp, in 1/65536 s; they wrap about every 18 hours, so only
// differences are of use.
std::uint32_t ntpMiddleNow()
{
    std::uint32_t s = 0, f = 0;
    ntpNow(&s, &f);
    return (s << 16) | (f >> 16);
}

int encode(mbuf *mb, const Sending &sending, const Reception &reception, Interval *interval, const char *cname,
           std::int64_t nowNs, bool bye)
{
    BlockArgs block{&reception, interval, nowNs};
    const std::uint32_t blocks = reception.ssrc ? 1 : 0;
    int err = 0;
    if (sending.sentSinceLastReport) {
        std::uint32_t s = 0, f = 0;
        ntpNow(&s, &f);
        err = rtcp_encode(mb, RTCP_SR, blocks, sending.ssrc, s, f, sending.rtpTimestamp, sending.packets,
                          sending.octets, &writeBlock, &block);
    } else {
        err = rtcp_encode(mb, RTCP_RR, blocks, sending.ssrc, &writeBlock, &block);
    }
    SdesArgs sdes{sending.ssrc, cname};
    if (!err)
        err = rtcp_encode(mb, RTCP_SDES, 1, &writeSdes, &sdes);
    if (!err && bye)
        err = rtcp_encode(mb, RTCP_BYE, 1, &sending.ssrc, "fim da chamada");
    return err;
}

bool decode(mbuf *mb, std::uint32_t ourSsrc, Heard *heard)
{
    // Turns true for any message that decodes, while heard->any needs a sender or receiver report.
    bool any = false;
    rtcp_msg *msg = nullptr;
    while (mbuf_get_left(mb) >= 4 && rtcp_decode(&msg, mb) == 0) {
        any = true;
        const rtcp_rr *blocks = nullptr;
        std::uint32_t count = 0;
        if (msg->hdr.pt == RTCP_SR) {
            heard->any = true;
            heard->senderReport = true;
            heard->senderSsrc = msg->r.sr.ssrc;
            heard->srNtpMiddle = (msg->r.sr.ntp_sec << 16) | (msg->r.sr.ntp_frac >> 16);
            blocks = msg->r.sr.rrv;
            count = msg->hdr.count;
        } else if (msg->hdr.pt == RTCP_RR) {
            heard->any = true;
            heard->senderSsrc = msg->r.rr.ssrc;
            blocks = msg->r.rr.rrv;
            count = msg->hdr.count;
        }
        for (std::uint32_t i = 0; blocks && i < count; ++i) {
            if (blocks[i].ssrc != ourSsrc)
                continue;
            heard->aboutUs = true;
            heard->fractionLost = std::uint8_t(blocks[i].fraction);
            heard->cumulativeLost = blocks[i].lost;
            heard->jitter = blocks[i].jitter;
            if (blocks[i].lsr) {
                // RFC 3550 6.4.1: now - LSR - DLSR, in 1/65536 s.
                const std::uint32_t rtt = ntpMiddleNow() - blocks[i].lsr - blocks[i].dlsr;
                // Read as signed, so that a slightly negative result becomes 0 ms instead of a
                // huge delay; 3277 units are about 50 ms.
                heard->rttMs = std::max(0.0, double(std::int32_t(rtt)) * 1000.0 / 65536.0);
            }
        }
        msg = static_cast<rtcp_msg *>(mem_deref(msg));
    }
    return any;
}

} // namespace Rtcp
