#pragma once

#include "Histogram.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// What the SIP lines count since they were made, for a metrics page: kept with atomics where
// things happen (the SIP thread, the line clock's beat), so that a reader takes no lock and
// never holds a call or a packet.
struct SipCounters {
    // The methods counted by name; any other is Other.
    enum Method : std::uint8_t { Invite, Ack, Bye, Cancel, Options, Info, Update, Register, Other, Methods };
    static const char *methodName(int method);   // "INVITE", ..., "other"
    static constexpr int MinCode = 100, Codes = 600;   // status codes 100 to 699
    enum Direction : std::uint8_t { Received, Sent, Directions };

    // Every SIP message on the wire, retransmissions included: requests by method, responses
    // by the method of their CSeq and their status.
    std::atomic<std::int64_t> requests[Directions][Methods] = {};
    std::atomic<std::int64_t> responses[Directions][Methods][Codes] = {};
    // Counts one message, as libre's trace hands it over.
    void message(bool sent, const std::uint8_t *data, std::size_t size);

    // INVITEs that never rang a port, by why.
    enum Refusal : std::uint8_t {
        Malformed, Unauthorized, Forbidden, NoSuchPort, UnsupportedExtension, IntervalTooSmall, Loop, Busy,
        NotAcceptable, Unavailable, Draining, InternalError, OtherRefusal, Refusals
    };
    static const char *refusalName(int refusal);   // "malformed", "unauthorized", ...
    std::atomic<std::int64_t> refused[Refusals] = {};
    // An INVITE refused with the code; draining tells a 503 of a board that finishes.
    void refusedInvite(int code, bool draining);

    // RTP of the calls.
    std::atomic<std::int64_t> rtpSent{0}, rtpReceived{0};
    std::atomic<std::int64_t> rtpLost{0};   // by their sequence numbers, counted as each call ends
    std::atomic<std::int64_t> rtpLate{0};   // came too late for the jitter buffer to play
    // Packets refused, by why: from an address other than the far end's, of another SSRC than
    // the call's, failing SRTP's authentication, of a type the call did not agree.
    enum RtpRefusal : std::uint8_t { Stranger, OtherSsrc, Unauthenticated, OtherType, RtpRefusals };
    static const char *rtpRefusalName(int refusal);   // "stranger", ...
    std::atomic<std::int64_t> rtpRefused[RtpRefusals] = {};
    // The interval between two packets received, each; the RFC 3550 jitter of a call, as it ends.
    // In seconds.
    Histogram interval{
        {0.005, 0.01, 0.015, 0.018, 0.019, 0.0195, 0.0205, 0.021, 0.022, 0.025, 0.03, 0.04, 0.06, 0.1, 0.25}};
    Histogram jitter{{0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1}};

    // What one beat of a media thread counted of its calls' RTP, added to the counters above
    // at the beat's end (add): thousands of packets a beat on many threads would otherwise
    // all write the same few cache lines, and wait for one another there.
    struct Beat {
        std::int64_t rtpSent = 0, rtpReceived = 0;
        Histogram::Tally interval;
    };
    void add(Beat &beat);   // and empties it

    // Registration to a PBX.
    enum class Registration : std::uint8_t { None, Registering, Registered, Failed };
    std::atomic<Registration> registration{Registration::None};
    std::atomic<bool> draining{false};
};
