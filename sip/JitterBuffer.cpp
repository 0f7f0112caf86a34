#include "JitterBuffer.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kLongestPacket = 480;   // 60 ms
constexpr int kDeepest = 4096;

int capacityFor(int depth)
{
    int capacity = 256;
    while (capacity < 2 * (depth + kLongestPacket) && capacity < kDeepest)
        capacity *= 2;
    return capacity;
}

} // namespace

JitterBuffer::JitterBuffer(int depthSamples)
    : m_capacity(capacityFor(std::max(depthSamples, 0))), m_depth(std::clamp(depthSamples, 0, m_capacity / 2))
{
}

void JitterBuffer::restart(std::uint32_t timestamp)
{
    m_ring.assign(std::size_t(m_capacity), std::int16_t(0));
    m_readTs = timestamp - std::uint32_t(m_depth);
    m_newestEnd = timestamp;
}

void JitterBuffer::restartAt(std::uint32_t timestamp)
{
    m_started = true;
    ++m_resyncs;
    restart(timestamp);
}

bool JitterBuffer::put(std::uint32_t timestamp, const std::int16_t *samples, int count)
{
    const int capacity = m_capacity;
    if (count <= 0 || count > capacity / 2)
        return false;
    if (!m_started) {
        m_started = true;
        restart(timestamp);
    }
    const auto ahead = static_cast<std::int32_t>(timestamp - m_readTs);
    if (ahead < 0) {
        // Behind the reader. A packet older than the newest is simply late; but when the
        // newest is behind, the far end's clock or timestamps moved (a resumed hold, a new
        // stream, a slower clock): play from it again.
        if (static_cast<std::int32_t>(timestamp - m_newestEnd) < 0) {
            ++m_late;
            return false;
        }
        ++m_resyncs;
        restart(timestamp);
    } else if (std::int64_t(ahead) + count > capacity) {
        ++m_resyncs;   // far ahead: a jump in the timestamps
        restart(timestamp);
    }
    // The ring wraps at most once within a packet.
    const std::size_t at = timestamp & (capacity - 1);
    const std::size_t first = std::min<std::size_t>(std::size_t(count), capacity - at);
    std::memcpy(&m_ring[at], samples, first * sizeof(std::int16_t));
    std::memcpy(&m_ring[0], samples + first, (std::size_t(count) - first) * sizeof(std::int16_t));
    const std::uint32_t end = timestamp + std::uint32_t(count);
    if (static_cast<std::int32_t>(end - m_newestEnd) > 0)
        m_newestEnd = end;
    return true;
}

bool JitterBuffer::read(std::int16_t *out, int count)
{
    if (!m_started) {
        std::fill(out, out + count, std::int16_t(0));
        return false;
    }
    const std::size_t capacity = std::size_t(m_capacity);
    const std::size_t at = m_readTs & (capacity - 1);
    const std::size_t first = std::min<std::size_t>(std::size_t(count), capacity - at);
    // Read once: what is not put again is silence.
    std::memcpy(out, &m_ring[at], first * sizeof(std::int16_t));
    std::memset(&m_ring[at], 0, first * sizeof(std::int16_t));
    std::memcpy(out + first, &m_ring[0], (std::size_t(count) - first) * sizeof(std::int16_t));
    std::memset(&m_ring[0], 0, (std::size_t(count) - first) * sizeof(std::int16_t));
    m_readTs += std::uint32_t(count);
    return true;
}
