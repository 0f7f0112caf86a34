/*
 * Measures each frame's level and counts samples, so that time comes from the audio received and
 * not from a clock. frame and key return the reason to stop or an empty string; acting on it is
 * left to the caller.
 */
#include "Recorder.h"

#include <cmath>

namespace {
constexpr int kRate = 8000;

bool isKey(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('*') || c == QLatin1Char('#')
        || (c >= QLatin1Char('A') && c <= QLatin1Char('D'));
}
} // namespace

QString Recorder::check(const Options &o)
{
    if (o.maxSeconds < 1 || o.maxSeconds > MaxSeconds)
        return QStringLiteral("max_seconds %1 fora de 1 a %2").arg(o.maxSeconds).arg(MaxSeconds);
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(o.silenceSeconds >= 0 && o.silenceSeconds <= MaxSeconds))
        return QStringLiteral("silence_seconds fora de 0 a %1").arg(MaxSeconds);
    if (!(o.silenceDbov >= -90 && o.silenceDbov <= 0))
        return QStringLiteral("silence_dbov fora de -90 a 0");
    for (QChar c : o.terminators) {
        if (!isKey(c))
            return QStringLiteral("terminador \"%1\" não é uma tecla (0-9, *, #, A-D)").arg(c);
    }
    return {};
}

double Recorder::levelDbov(const std::int16_t *samples, int count)
{
    if (!samples || count <= 0)
        return -100;
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    const double rms = std::sqrt(sum / count);
    // Keeps the logarithm away from zero.
    if (rms < 1)
        return -100;
    // 0 dBov is the RMS of a full-scale sine, 32768 / sqrt(2).
    return 20 * std::log10(rms * std::sqrt(2.0) / 32768.0);
}

QString Recorder::frame(const std::int16_t *samples, int count)
{
    m_samples += count;
    // A missing frame measures -100, below any threshold check accepts, so it counts as silence.
    // One loud frame starts the run over.
    if (levelDbov(samples, count) < m_options.silenceDbov)
        m_silentSamples += count;
    else
        m_silentSamples = 0;
    // Tested first, so "max" wins when both limits fall on one frame. The default 60 s is 480000
    // samples.
    if (m_samples >= std::int64_t(m_options.maxSeconds) * kRate)
        return QStringLiteral("max");
    // Without the test for 0, a setting of 0 would end the recording at its first frame. The
    // default 5 s needs 40000 silent samples in a row.
    if (m_options.silenceSeconds > 0 && double(m_silentSamples) >= m_options.silenceSeconds * kRate)
        return QStringLiteral("silence");
    return {};
}

QString Recorder::key(char key) const
{
    return m_options.terminators.contains(QLatin1Char(key)) ? QStringLiteral("key") : QString();
}

double Recorder::seconds() const
{
    return double(m_samples) / kRate;
}
