// An SDP offer and a re-offer in the same call, as the lines take them: the first taken and
// answered, the second taken (or refused, the call as it was) and answered, and the second as
// an answer to an offer of the call's own. A call that agrees always writes its SDP.
#include "FuzzCheck.h"

#include "CallMedia.h"
#include "LibreProcess.h"

#include <cstring>

namespace {

CallMedia::Verdict take(CallMedia &m, const std::uint8_t *data, std::size_t size, bool offer)
{
    mbuf *mb = mbuf_alloc(size + 1);
    mbuf_write_mem(mb, data, size);
    mb->pos = 0;
    QString why;
    const auto v = offer ? m.takeOffer(mb, &why) : m.takeAnswer(mb, &why);
    FUZZ_CHECK(v == CallMedia::Verdict::Agreed || !why.isEmpty());
    mem_deref(mb);
    return v;
}

void write(CallMedia &m, bool offer)
{
    mbuf *sdp = nullptr;
    FUZZ_CHECK(m.encode(&sdp, offer) == 0);
    mem_deref(sdp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const LibreProcess process;
    if (size < 1)
        return 0;
    // The first byte chooses the call: SRTP as the lines allow it over TLS, latching, events.
    CallMedia::Options o;
    o.encryption = static_cast<CallMedia::Options::Encryption>(data[0] % 3);
    o.secureSignalling = data[0] & 4;
    o.latching = data[0] & 8;
    o.events = !(data[0] & 16);
    ++data;
    --size;
    // The offer, then after a NUL the re-offer.
    const auto *nul = static_cast<const std::uint8_t *>(std::memchr(data, 0, size));
    const std::size_t first = nul ? std::size_t(nul - data) : size;
    sa local{};
    sa_set_str(&local, "127.0.0.1", 0);
    auto media = CallMedia::create(local, o, {});
    FUZZ_CHECK(media);
    if (take(*media, data, first, true) == CallMedia::Verdict::Agreed)
        write(*media, false);
    if (nul) {
        if (take(*media, nul + 1, size - first - 1, true) == CallMedia::Verdict::Agreed)
            write(*media, false);
        write(*media, true);
        take(*media, nul + 1, size - first - 1, false);
    }
    media->summary();
    return 0;
}
