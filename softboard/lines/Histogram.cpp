#include "Histogram.h"

#include <algorithm>
#include <cmath>

Histogram::Histogram(std::vector<double> bounds)
    : m_bounds(std::move(bounds)), m_counts(std::make_unique<std::atomic<std::uint64_t>[]>(m_bounds.size() + 1))
{
}

void Histogram::observe(double value)
{
    const auto bucket = std::size_t(std::lower_bound(m_bounds.begin(), m_bounds.end(), value) - m_bounds.begin());
    m_counts[bucket].fetch_add(1, std::memory_order_relaxed);
    m_sumMillionths.fetch_add(std::llround(value * 1e6), std::memory_order_relaxed);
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
