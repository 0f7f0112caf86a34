// An RTCP compound packet from the far end, as a call reads it.
#include "FuzzCheck.h"

#include "Rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    mbuf mb{};
    mb.buf = const_cast<std::uint8_t *>(data);
    mb.size = mb.end = size;
    Rtcp::Heard heard;
    if (Rtcp::decode(&mb, 0x12345678, &heard) && heard.aboutUs)
        FUZZ_CHECK(heard.rttMs >= 0 || heard.rttMs == -1);
    FUZZ_CHECK(mb.pos <= mb.end);
    return 0;
}
