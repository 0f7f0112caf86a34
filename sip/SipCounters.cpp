/*
 * Sorts what happens on the SIP lines into arrays of atomic counters, and gives the names that go
 * with their indexes. A message is judged by its first line alone: a status line counts as a
 * response, under its code and the method its CSeq names, and other text counts as a request under
 * its first word. Refused INVITEs are sorted by status code, and a media thread's own tally is
 * moved over in one go. The additions are relaxed, since no counter orders any other memory: a
 * reader may see one counter ahead of another.
 */
#include "SipCounters.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// Indexed by SipCounters::Method, so the order must stay that of the enum.
const char *const kMethods[] = {"INVITE", "ACK", "BYE", "CANCEL", "OPTIONS", "INFO", "UPDATE", "REGISTER", "other"};

// The comparison is exact, as SIP method names are case-sensitive: "invite" counts as Other, and
// so does an empty name.
int methodOf(std::string_view name)
{
    for (int m = 0; m < SipCounters::Other; ++m) {
        if (name == kMethods[m])
            return m;
    }
    return SipCounters::Other;
}

// The first word of text, up to a space or the end of its line.
std::string_view word(std::string_view text)
{
    const std::size_t end = text.find_first_of(" \r\n");
    return text.substr(0, end == std::string_view::npos ? text.size() : end);
}

// The method of a response's CSeq header ("CSeq: 2 INVITE"), the name in any case.
std::string_view cseqMethod(std::string_view message)
{
    // Starting after the first newline skips the status line.
    for (std::size_t at = message.find('\n'); at != std::string_view::npos; at = message.find('\n', at + 1)) {
        const std::string_view line = message.substr(at + 1);
        if (line.size() < 5 || line[0] == '\r' || line[0] == '\n')
            return {};   // the headers ended
        const auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
        if (lower(line[0]) != 'c' || lower(line[1]) != 's' || lower(line[2]) != 'e' || lower(line[3]) != 'q')
            continue;
        std::size_t i = line.find(':');
        // Only blanks may stand between the name and its colon: "CSeq : 2 INVITE" passes, a longer
        // header name that begins with the same four letters does not.
        if (i == std::string_view::npos || line.substr(4, i - 4).find_first_not_of(" \t") != std::string_view::npos)
            continue;
        const std::size_t number = line.find_first_not_of(" \t", i + 1);
        const std::size_t space = number == std::string_view::npos ? number : line.find_first_of(" \t", number);
        const std::size_t name = space == std::string_view::npos ? space : line.find_first_not_of(" \t", space);
        return name == std::string_view::npos ? std::string_view{} : word(line.substr(name));
    }
    return {};
}

} // namespace

const char *SipCounters::methodName(int method) { return kMethods[std::clamp(method, 0, int(Other))]; }

void SipCounters::message(bool sent, const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const int direction = sent ? Sent : Received;
    if (text.substr(0, 8) == "SIP/2.0 ") {
        int code = 0;
        for (std::size_t i = 8; i < 11 && i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
            code = code * 10 + (text[i] - '0');
        // Fewer than three digits give a number below 100, so a cut status line is dropped here
        // and cannot index outside the array. A 486 passes and lands in slot 386.
        if (code < MinCode || code >= MinCode + Codes)
            return;
        // A response without a readable CSeq is still counted, under Other.
        responses[direction][methodOf(cseqMethod(text))][code - MinCode].fetch_add(1, std::memory_order_relaxed);
    } else if (!text.empty() && text[0] != '\r' && text[0] != '\n') {   // a keep-alive is no request
        requests[direction][methodOf(word(text))].fetch_add(1, std::memory_order_relaxed);
    }
}

const char *SipCounters::refusalName(int refusal)
{
    static const char *const names[] = {
        "malformed",          "unauthorized",   "forbidden", "no_such_port",   "unsupported_extension",
        "interval_too_small", "loop",           "busy",      "not_acceptable", "unavailable",
        "draining",           "internal_error", "other"};
    // The clamp keeps an index outside the enum inside the table: -1 reads "malformed", 99 reads
    // "other".
    return names[std::clamp(refusal, 0, int(OtherRefusal))];
}

void SipCounters::refusedInvite(int code, bool finishing)
{
    Refusal why = OtherRefusal;
    switch (code) {
    case 400: why = Malformed; break;
    case 401: case 407: why = Unauthorized; break;
    case 403: why = Forbidden; break;
    case 404: why = NoSuchPort; break;
    case 420: why = UnsupportedExtension; break;
    case 422: why = IntervalTooSmall; break;
    case 482: why = Loop; break;
    case 486: why = Busy; break;
    case 488: why = NotAcceptable; break;
    case 500: why = InternalError; break;
    case 503: why = finishing ? Draining : Unavailable; break;
    default: break;
    }
    refused[why].fetch_add(1, std::memory_order_relaxed);
}

const char *SipCounters::rtpRefusalName(int refusal)
{
    static const char *const names[] = {"stranger", "other_ssrc", "unauthenticated", "other_type"};
    return names[std::clamp(refusal, 0, int(OtherType))];
}

void SipCounters::add(Beat &beat)
{
    // The exchange empties the beat's count as it is read, so no packet is added twice. A count of
    // zero leaves the shared cache line untouched.
    if (beat.rtpSent)
        rtpSent.fetch_add(std::exchange(beat.rtpSent, 0), std::memory_order_relaxed);
    if (beat.rtpReceived)
        rtpReceived.fetch_add(std::exchange(beat.rtpReceived, 0), std::memory_order_relaxed);
    interval.add(beat.interval);
}
