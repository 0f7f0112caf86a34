#pragma once

#include <QString>

#include <cstdint>
#include <vector>

// What arrived of one RTP stream: packets, those lost by their sequence numbers, the
// intervals between arrivals, and the interarrival jitter of RFC 3550 (6.4.1).
class RtpStats
{
public:
    // A packet with its sequence number and timestamp arrived at arrivalNs on a steady
    // clock; rate is the timestamps' clock (8000 for G.711). The jitter counts audio packets
    // only: a telephone event keeps the timestamp of its start. Returns the interval since the
    // packet before, in ms; -1 for the first.
    double received(std::uint16_t seq, std::uint32_t timestamp, std::int64_t arrivalNs, bool audio = true,
                  int rate = 8000);

    // Another source takes the stream's place (a new SSRC after a re-INVITE, RFC 3550 8.2):
    // its sequence numbers and timestamps start afresh, and the counts go on.
    void newSource();

    std::int64_t packets() const { return m_packetsBefore + m_packets; }
    // From the first sequence number to the highest, wraps included, of every source.
    std::int64_t expected() const;
    std::int64_t lost() const;
    // The highest sequence number with its wraps in the upper 16 bits, as RTCP reports it.
    std::uint32_t extendedMax() const { return std::uint32_t(m_cycles * 65536 + m_maxSeq); }
    // The jitter in timestamp units, as RTCP reports it.
    std::uint32_t jitterUnits() const { return std::uint32_t(m_jitter); }
    double jitterMs() const { return m_jitter / m_rate * 1000.0; }
    double intervalMeanMs() const { return m_intervals ? m_mean : 0.0; }
    double intervalStdDevMs() const;
    // The interval below which the given share of them fall (0.99: p99): to 0.1 ms below
    // 50 ms, to 1 ms up to 250 ms; 251 ms stands for anything longer.
    double intervalPercentileMs(double share) const;
    std::int64_t intervals() const { return m_intervals; }

    // One line for a log or a report.
    QString summary() const;

private:
    std::int64_t m_packets = 0;          // of the current source
    std::int64_t m_packetsBefore = 0, m_expectedBefore = 0;   // of the sources before it
    // Sequence numbers, extended past their 16 bits.
    std::uint16_t m_maxSeq = 0;
    std::int64_t m_cycles = 0;
    std::int64_t m_baseSeq = 0;
    // RFC 3550 jitter, in timestamp units.
    double m_jitter = 0.0;
    double m_rate = 8000.0;
    std::int64_t m_lastArrivalNs = 0;
    bool m_audioSeen = false;
    std::int64_t m_lastAudioNs = 0;
    std::uint32_t m_lastTimestamp = 0;
    // Intervals: running mean and variance, and a histogram of 701 steps (2.8 kB).
    std::int64_t m_intervals = 0;
    double m_mean = 0.0;
    double m_m2 = 0.0;
    std::vector<std::uint32_t> m_histogram;
};
