#pragma once

// RTCP (RFC 3550) for one call: the compound report a side sends every few seconds (a sender
// or receiver report with one report block about the stream it receives, and its CNAME), and
// what a received report says. libre encodes and decodes the packets.
#include <QString>

#include <cstdint>

#include "Libre.h"

namespace Rtcp {

// What one side knows of the stream it receives, for its report block.
struct Reception {
    std::uint32_t ssrc = 0;          // the stream's source; 0: nothing received yet
    std::uint32_t extendedMax = 0;   // highest sequence number, with its wraps
    std::int64_t expected = 0;       // packets, from the first sequence number to the highest
    std::int64_t received = 0;
    std::uint32_t jitter = 0;        // RFC 3550 interarrival jitter, in timestamp units
    std::uint32_t lastSr = 0;        // middle 32 bits of the NTP time of the last SR received
    std::int64_t lastSrArrivalNs = 0;   // when it came, on the steady clock
};

// What one side sent, for a sender report.
struct Sending {
    std::uint32_t ssrc = 0;
    std::uint32_t rtpTimestamp = 0;
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;
    bool sentSinceLastReport = false;   // a sender report; otherwise a receiver report
};

// The fraction and count of the interval since the last report, kept between reports.
struct Interval {
    std::int64_t expected = 0;
    std::int64_t received = 0;
};

// Appends to mb the compound packet: SR or RR, then SDES with cname, then a BYE when the
// sender leaves the session.
int encode(mbuf *mb, const Sending &sending, const Reception &reception, Interval *interval, const char *cname,
           std::int64_t nowNs, bool bye = false);

// What a report from the far end said.
struct Heard {
    bool any = false;                  // an SR or RR came
    bool senderReport = false;
    std::uint32_t senderSsrc = 0;
    std::uint32_t srNtpMiddle = 0;     // for our next report block (LSR)
    bool aboutUs = false;              // it had a report block about our stream
    std::uint8_t fractionLost = 0;     // of 256
    std::int32_t cumulativeLost = 0;
    std::uint32_t jitter = 0;          // timestamp units
    double rttMs = -1;                 // from its LSR and DLSR; -1 when it gave none
};

// Reads every packet of a compound RTCP datagram. ourSsrc picks the report block about our
// stream. False when the datagram is no RTCP.
bool decode(mbuf *mb, std::uint32_t ourSsrc, Heard *heard);

// The middle 32 bits of the NTP time now.
std::uint32_t ntpMiddleNow();

} // namespace Rtcp
