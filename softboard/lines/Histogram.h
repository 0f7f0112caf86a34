#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// A histogram in Prometheus' form that any thread observes without waiting: fixed upper
// bounds, an atomic count per bucket and an atomic sum. Read while it is written, it may be
// a sample behind, never torn; reading takes no lock.
class Histogram
{
public:
    // bounds: the buckets' upper bounds, ascending, in the unit observed; +Inf comes after them.
    explicit Histogram(std::vector<double> bounds);

    void observe(double value);

    // Observations one thread keeps for a while, then adds at once (add): many threads
    // observing thousands of values a second would otherwise all write the same cache lines.
    class Tally
    {
    public:
        static constexpr std::size_t MaxBuckets = 32;   // bounds a histogram may have, +Inf included
        bool empty() const { return m_any == 0; }

    private:
        friend class Histogram;
        std::array<std::uint64_t, MaxBuckets> m_counts{};   // per bucket, as the histogram's
        std::int64_t m_sumMillionths = 0;
        std::uint64_t m_any = 0;
    };
    // Kept in the tally, without a write here.
    void observe(double value, Tally &tally) const;
    // What the tally kept, added here; the tally is then empty.
    void add(Tally &tally);

    struct Snapshot {
        std::vector<double> bounds;
        std::vector<std::uint64_t> cumulative;   // per bound, then +Inf: the count
        double sum = 0;
    };
    Snapshot snapshot() const;

private:
    std::size_t bucket(double value) const;

    std::vector<double> m_bounds;
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_counts;   // per bucket, not cumulative
    std::atomic<std::int64_t> m_sumMillionths{0};             // the sum, in millionths of the unit
};
