/*
 * Keeps running statistics of one RTP stream without storing its packets. received updates jitter,
 * extended sequence numbers, mean, variance and histogram in one pass, and the const methods
 * derive their figures from those on request. newSource folds the finished source's counts into
 * the totals before numbering starts afresh. There is no locking here, so callers must keep the
 * calls from overlapping.
 */
#include "RtpStats.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace {
// The intervals' histogram: 0.1 ms steps to 50 ms, then 1 ms steps to 250 ms, then one bin
// for the rest. A percentile is exact to its step: 0.1 ms where calls live, 1 ms beyond.
constexpr int kFine = 500, kCoarse = 200, kBins = kFine + kCoarse + 1;

// 20.04 ms falls in bin 200, whose upper edge is 20.1 ms; 60.5 ms falls in bin 510, with edge 61
// ms.
int bin(double ms)
{
    if (ms < 50.0)
        return std::max(0, int(ms * 10.0));
    if (ms < 250.0)
        return kFine + int(ms - 50.0);
    return kBins - 1;
}

double upperEdge(int bin)
{
    if (bin < kFine)
        return double(bin + 1) / 10.0;
    return 50.0 + double(bin - kFine + 1);
}
} // namespace

double RtpStats::received(std::uint16_t seq, std::uint32_t timestamp, std::int64_t arrivalNs, bool audio, int rate)
{
    m_rate = rate;
    double interval = -1;
    if (audio) {
        if (m_audioSeen) {
            // The difference of transit times, in timestamp units.
            const double arrivalTicks = double(arrivalNs - m_lastAudioNs) * rate / 1e9;
            // The unsigned subtraction wraps with the timestamps. At 8000 Hz, 25 ms between
            // packets stamped 160 apart is 200 - 160 = 40 units, which moves a jitter of 0 to 2.5.
            const double d = arrivalTicks - double(static_cast<std::int32_t>(timestamp - m_lastTimestamp));
            m_jitter += (std::abs(d) - m_jitter) / 16.0;
        }
        m_audioSeen = true;
        m_lastAudioNs = arrivalNs;
        m_lastTimestamp = timestamp;
    }
    if (m_packets == 0) {
        m_baseSeq = seq;
        m_maxSeq = seq;
    } else {
        // After 65534, a 2 gives delta 4: ahead and wrapped, so a cycle is added. A late 65534
        // after 2 gives 65532 and leaves the highest alone.
        const auto delta = static_cast<std::uint16_t>(seq - m_maxSeq);
        if (delta != 0 && delta < 0x8000) {   // ahead, perhaps past a wrap
            if (seq < m_maxSeq)
                ++m_cycles;
            m_maxSeq = seq;
        }
        interval = double(arrivalNs - m_lastArrivalNs) / 1e6;
        ++m_intervals;
        const double step = interval - m_mean;
        m_mean += step / double(m_intervals);
        m_m2 += step * (interval - m_mean);
        if (m_histogram.empty())
            m_histogram.assign(kBins, 0);
        ++m_histogram[std::size_t(bin(interval))];
    }
    ++m_packets;
    m_lastArrivalNs = arrivalNs;
    return interval;
}

void RtpStats::newSource()
{
    // Both totals must be taken before m_packets is cleared, since they read it. With it at 0 the
    // next packet sets a new base, and the gap between sources enters no interval.
    m_expectedBefore = expected();
    m_packetsBefore = packets();
    m_packets = 0;
    m_cycles = 0;
    m_audioSeen = false;
}

std::int64_t RtpStats::expected() const
{
    if (m_packets == 0)
        return m_expectedBefore;
    return m_expectedBefore + m_cycles * 65536 + m_maxSeq - m_baseSeq + 1;
}

std::int64_t RtpStats::lost() const
{
    // Duplicates count as packets, so packets() can exceed expected().
    return std::max<std::int64_t>(0, expected() - packets());
}

double RtpStats::intervalStdDevMs() const
{
    return m_intervals > 1 ? std::sqrt(m_m2 / double(m_intervals - 1)) : 0.0;
}

double RtpStats::intervalPercentileMs(double share) const
{
    if (m_intervals == 0)
        return 0.0;
    // For 0.99 of 250 intervals this is 248: the first bin where the running count reaches 248
    // gives the answer.
    const auto wanted = static_cast<std::int64_t>(std::ceil(share * double(m_intervals)));
    std::int64_t seen = 0;
    for (std::size_t b = 0; b < m_histogram.size(); ++b) {
        seen += m_histogram[b];
        if (seen >= wanted)
            return upperEdge(int(b));
    }
    return upperEdge(kBins - 1);
}

QString RtpStats::summary() const
{
    const QLocale c = QLocale::c();
    return QStringLiteral("pacotes %1, perdidos %2, intervalo médio %3 ms, desvio %4 ms, p99 %5 ms, jitter %6 ms")
        .arg(packets())
        .arg(lost())
        .arg(c.toString(intervalMeanMs(), 'f', 2), c.toString(intervalStdDevMs(), 'f', 2),
             c.toString(intervalPercentileMs(0.99), 'f', 1), c.toString(jitterMs(), 'f', 2));
}
