/*
 * Each value is counted in one bucket and added to a sum kept in millionths, either straight in
 * the shared atomics or in a thread's own Tally, which add later merges and empties. snapshot
 * turns the separate bucket counts into cumulative ones.
 */
#include "Histogram.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

Histogram::Histogram(std::vector<double> bounds)
    : m_bounds(std::move(bounds)), m_counts(std::make_unique<std::atomic<std::uint64_t>[]>(m_bounds.size() + 1))
{
    Q_ASSERT(m_bounds.size() < Tally::MaxBuckets);
}

std::size_t Histogram::bucket(double value) const
{
    // The first bound not below value, so bounds are inclusive: with bounds 1 and 5, 1 gives
    // bucket 0, 1.5 gives 1 and 6 gives 2, the +Inf bucket.
    return std::size_t(std::lower_bound(m_bounds.begin(), m_bounds.end(), value) - m_bounds.begin());
}

void Histogram::observe(double value)
{
    m_counts[bucket(value)].fetch_add(1, std::memory_order_relaxed);
    m_sumMillionths.fetch_add(std::llround(value * 1e6), std::memory_order_relaxed);
}

void Histogram::observe(double value, Tally &tally) const
{
    ++tally.m_counts[bucket(value)];
    tally.m_sumMillionths += std::llround(value * 1e6);
    ++tally.m_any;
}

void Histogram::add(Tally &tally)
{
    if (tally.empty())
        return;
    for (std::size_t i = 0; i <= m_bounds.size(); ++i) {
        if (tally.m_counts[i])
            m_counts[i].fetch_add(tally.m_counts[i], std::memory_order_relaxed);
    }
    m_sumMillionths.fetch_add(tally.m_sumMillionths, std::memory_order_relaxed);
    tally = Tally{};
}

Histogram::Snapshot Histogram::snapshot() const
{
    Snapshot s;
    s.bounds = m_bounds;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= m_bounds.size(); ++i) {
        total += m_counts[i].load(std::memory_order_relaxed);
        s.cumulative.push_back(total);
    }
    s.sum = double(m_sumMillionths.load(std::memory_order_relaxed)) / 1e6;
    return s;
}
