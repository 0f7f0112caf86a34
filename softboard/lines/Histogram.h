#pragma once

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

    struct Snapshot {
        std::vector<double> bounds;
        std::vector<std::uint64_t> cumulative;   // per bound, then +Inf: the count
        double sum = 0;
    };
    Snapshot snapshot() const;

private:
    std::vector<double> m_bounds;
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_counts;   // per bucket, not cumulative
    std::atomic<std::int64_t> m_sumMillionths{0};             // the sum, in millionths of the unit
};
