#pragma once

#include <cstdint>
#include <vector>

// What the far end sends, played out at the line's own pace: packets are placed by their RTP
// timestamps and read back 20 ms at a time, depth behind the newest, so that late and
// reordered packets still find their place; what never came (lost packets, a hold, silence
// suppression) reads back as silence of the right length. A reader always gets exactly one
// frame per read, so the audio it keeps has the length of the call. Not thread-safe.
class JitterBuffer
{
public:
    // depthSamples: how far behind the newest packet the reader plays (at 8 kHz).
    explicit JitterBuffer(int depthSamples = 480);

    // A packet of samples with its RTP timestamp. False when it came too late to be played
    // (or carried nothing).
    bool put(std::uint32_t timestamp, const std::int16_t *samples, int count);
    // The next count samples; silence where nothing was put. False, with silence, until the
    // first packet came.
    bool read(std::int16_t *out, int count);

    // Another stream takes the place of the one played (a new source, RFC 3550 8.2): its
    // timestamps start afresh, from timestamp, and the reader goes on at its pace.
    void restartAt(std::uint32_t timestamp);
    bool started() const { return m_started; }
    std::int64_t late() const { return m_late; }
    std::int64_t resyncs() const { return m_resyncs; }

private:
    void restart(std::uint32_t timestamp);

    // A power of two that holds the depth and the longest packet twice over: 256 ms for the
    // default depth, 512 ms for the deepest; taken at the first packet, so that a call whose
    // far end sends nothing holds none.
    int m_capacity;
    std::vector<std::int16_t> m_ring;
    int m_depth;
    bool m_started = false;
    std::uint32_t m_readTs = 0;      // the timestamp of the next sample read
    std::uint32_t m_newestEnd = 0;   // one past the newest sample put
    std::int64_t m_late = 0;
    std::int64_t m_resyncs = 0;
};
