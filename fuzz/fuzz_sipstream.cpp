// A TCP or TLS stream of SIP messages as the lines frame it before libre reads it: however
// the network cuts the stream into segments, the same messages frame, and the stream stops
// at the same message when a length cannot frame; once stopped, nothing more passes.
#include "FuzzCheck.h"

#include "StreamFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte cuts the rest into segments of 1 to 256 bytes.
    const std::size_t segment = std::size_t(data[0]) + 1;
    const char *stream = reinterpret_cast<const char *>(data + 1);
    const std::size_t length = size - 1;

    StreamFramer whole;
    const StreamFramer::Fed once = whole.feed(stream, length);
    FUZZ_CHECK(once.good <= length);
    FUZZ_CHECK(once.bad == !once.why.isEmpty());

    StreamFramer cut;
    std::size_t passed = 0;
    bool stopped = false;
    int messages = 0;
    for (std::size_t at = 0; at < length && !stopped; at += segment) {
        const std::size_t n = std::min(segment, length - at);
        const StreamFramer::Fed fed = cut.feed(stream + at, n);
        FUZZ_CHECK(fed.good <= n);
        messages += fed.messages;
        passed += fed.good;
        stopped = fed.bad;
        if (!fed.bad)
            FUZZ_CHECK(fed.good == n);
    }
    FUZZ_CHECK(stopped == once.bad);
    FUZZ_CHECK(messages == once.messages);
    if (once.bad) {
        // Cut, the beginning of the message that cannot frame may have gone on before the
        // length was seen, never a whole message more.
        FUZZ_CHECK(passed >= once.good);
        FUZZ_CHECK(cut.feed("x", 1).bad);
    }
    return 0;
}
