#include "PromptLevel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace PromptLevel {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kShapingPasses = 3;

// One second-order section, direct form I.
class Biquad
{
public:
    // Cookbook high or low pass at f Hz with quality q, at the line's rate.
    Biquad(bool highPass, double f, double q)
    {
        const double w = 2 * kPi * f / Audio::Rate;
        const double alpha = std::sin(w) / (2 * q);
        const double c = std::cos(w);
        const double a0 = 1 + alpha;
        const double b1 = highPass ? -(1 + c) : 1 - c;
        const double b0 = highPass ? (1 + c) / 2 : (1 - c) / 2;
        m_b = {b0 / a0, b1 / a0, b0 / a0};
        m_a = {-2 * c / a0, (1 - alpha) / a0};
    }
    double operator()(double x)
    {
        const double y = m_b[0] * x + m_b[1] * m_x1 + m_b[2] * m_x2 - m_a[0] * m_y1 - m_a[1] * m_y2;
        m_x2 = m_x1;
        m_x1 = x;
        m_y2 = m_y1;
        m_y1 = y;
        return y;
    }

private:
    std::array<double, 3> m_b{};
    std::array<double, 2> m_a{};
    double m_x1 = 0, m_x2 = 0, m_y1 = 0, m_y2 = 0;
};

// Eighth-order Butterworth each way (four sections, their Q from the poles of order 8),
// 3 dB down at the band's edges.
std::vector<double> band(std::vector<double> x)
{
    constexpr double kLow = 300, kHigh = 3400;
    Biquad stages[] = {{true, kLow, 0.5098}, {true, kLow, 0.6013}, {true, kLow, 0.9000}, {true, kLow, 2.5629},
                       {false, kHigh, 0.5098}, {false, kHigh, 0.6013}, {false, kHigh, 0.9000}, {false, kHigh, 2.5629}};
    for (double &v : x) {
        for (Biquad &s : stages)
            v = s(v);
    }
    return x;
}

std::vector<double> band(const Audio::Samples &samples)
{
    return band(std::vector<double>(samples.begin(), samples.end()));
}

// ITU-T P.56 method B on samples normalised to full scale 1.
double p56(const std::vector<double> &x)
{
    constexpr int kThresholds = 15;              // 2^-15 .. 2^-1 of full scale
    constexpr double kMarginDb = 15.9;
    const double g = std::exp(-1.0 / (Audio::Rate * 0.03));
    const int hangover = int(std::lround(Audio::Rate * 0.2));
    std::array<double, kThresholds> c{};
    for (int j = 0; j < kThresholds; ++j)
        c[std::size_t(j)] = std::pow(2.0, j - kThresholds);
    std::array<std::int64_t, kThresholds> active{};
    std::array<int, kThresholds> hold{};
    hold.fill(hangover);
    double energy = 0, p = 0, q = 0;
    for (double v : x) {
        energy += v * v;
        p = g * p + (1 - g) * std::abs(v);
        q = g * q + (1 - g) * p;
        for (std::size_t j = 0; j < std::size_t(kThresholds); ++j) {
            if (q >= c[j]) {
                ++active[j];
                hold[j] = 0;
            } else if (hold[j] < hangover) {
                ++active[j];
                ++hold[j];
            }
        }
    }
    if (active[0] == 0 || energy <= 0)
        return -std::numeric_limits<double>::infinity();
    // The level is the mean square over the active samples, at the threshold that lies the
    // margin below it: found between two thresholds by interpolation in dB.
    const auto levelAt = [&](std::size_t j) {
        return 10 * std::log10(energy / double(std::max<std::int64_t>(active[j], 1)));
    };
    const auto thresholdAt = [&](std::size_t j) { return 20 * std::log10(c[j]); };
    double previous = levelAt(0) - thresholdAt(0);
    if (previous <= kMarginDb)
        return levelAt(0);
    for (std::size_t j = 1; j < std::size_t(kThresholds); ++j) {
        if (active[j] == 0)
            break;
        const double difference = levelAt(j) - thresholdAt(j);
        if (difference <= kMarginDb) {
            const double t = (previous - kMarginDb) / (previous - difference);
            return levelAt(j - 1) + t * (levelAt(j) - levelAt(j - 1));
        }
        previous = difference;
    }
    return levelAt(0);
}

} // namespace

double activeLevel(const Audio::Samples &samples, bool inBand)
{
    std::vector<double> x = inBand ? band(samples) : std::vector<double>(samples.begin(), samples.end());
    for (double &v : x)
        v /= 32768.0;
    return p56(x);
}

double peak(const Audio::Samples &samples)
{
    int highest = 0;
    for (std::int16_t s : samples)
        highest = std::max(highest, std::abs(int(s)));
    return highest == 0 ? -std::numeric_limits<double>::infinity() : 20 * std::log10(highest / 32767.0);
}

Edges edges(const Audio::Samples &samples)
{
    const auto loud = [](std::int16_t s) { return std::abs(int(s)) > SilentLsb; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end())
        return {samples.size(), samples.size()};
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    return {std::size_t(first - samples.begin()), std::size_t(last - samples.rbegin())};
}

Audio::Samples shape(const Audio::Samples &recording, double targetDbov)
{
    // The voice: from the first to the last sample above a hundredth of the loudest in the
    // telephone band, so that a low hum or the recorder's own noise does not count.
    const std::vector<double> inBand = band(recording);
    double loudest = 0;
    for (double v : inBand)
        loudest = std::max(loudest, std::abs(v));
    const double threshold = std::max(double(SilentLsb), loudest / 100);
    std::size_t first = 0, last = recording.size();
    while (first < last && std::abs(inBand[first]) < threshold)
        ++first;
    while (last > first && std::abs(inBand[last - 1]) < threshold)
        --last;
    if (last - first < std::size_t(2 * FadeSamples))
        return {};
    // A filter lags: keep the few milliseconds before its first crossing, where the voice
    // already rises.
    first = first > std::size_t(FadeSamples) ? first - FadeSamples : 0;
    last = std::min(recording.size(), last + FadeSamples);
    // The prompt keeps only what a telephone line carries, and of that only what lies where
    // the band filter is flat (more passes of it): measured in the band it then loses next to
    // nothing, so that its level in the band and over the full band agree. Cut where the
    // voice is, it leaves out the passes' ringing after the voice.
    std::vector<double> kept = inBand;
    for (int pass = 1; pass < kShapingPasses; ++pass)
        kept = band(std::move(kept));
    Audio::Samples voice(std::size_t(last - first));
    for (std::size_t i = first; i < last; ++i)
        voice[i - first] = std::int16_t(std::lrint(std::clamp(kept[i], -32768.0, 32767.0)));

    double gain = std::pow(10.0, (targetDbov - activeLevel(voice, true)) / 20);
    int highest = 0;
    for (std::int16_t s : voice)
        highest = std::max(highest, std::abs(int(s)));
    const double ceiling = 32767.0 * std::pow(10.0, MaxPeakDbfs / 20);
    if (highest * gain > ceiling)
        gain = ceiling / highest;

    Audio::Samples out(voice.size() + 2 * EdgeSamples, 0);
    for (std::size_t i = 0; i < voice.size(); ++i) {
        double w = 1;
        const std::size_t fromEnd = voice.size() - 1 - i;
        if (i < std::size_t(FadeSamples))
            w = 0.5 * (1 - std::cos(kPi * double(i) / FadeSamples));
        else if (fromEnd < std::size_t(FadeSamples))
            w = 0.5 * (1 - std::cos(kPi * double(fromEnd) / FadeSamples));
        out[EdgeSamples + i] = std::int16_t(std::lrint(std::clamp(voice[i] * gain * w, -32768.0, 32767.0)));
    }
    return out;
}

} // namespace PromptLevel
