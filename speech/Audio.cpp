#include "Audio.h"

#include <QFile>

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace Audio {

SharedSamples load(const QString &path, QString *error)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!f) {
        if (error)
            *error = QString::fromUtf8(sf_strerror(nullptr));
        return nullptr;
    }
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
    sf_close(f);
    if (info.channels < 1 || got < 0) {
        if (error)
            *error = QStringLiteral("sem áudio");
        return nullptr;
    }
    std::vector<float> mono(static_cast<std::size_t>(got));
    for (sf_count_t i = 0; i < got; ++i) {
        float sum = 0;
        for (int c = 0; c < info.channels; ++c)
            sum += interleaved[static_cast<std::size_t>(i * info.channels + c)];
        mono[static_cast<std::size_t>(i)] = sum / static_cast<float>(info.channels);
    }
    if (info.samplerate != Rate && !mono.empty()) {
        const double ratio = double(Rate) / info.samplerate;
        std::vector<float> out(static_cast<std::size_t>(std::ceil(double(mono.size()) * ratio)) + 16);
        std::size_t done = 0;
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_error_t e = soxr_oneshot(info.samplerate, Rate, 1, mono.data(), mono.size(), nullptr, out.data(),
                                            out.size(), &done, nullptr, &quality, nullptr);
        if (e) {
            if (error)
                *error = QString::fromUtf8(e);
            return nullptr;
        }
        out.resize(done);
        mono.swap(out);
    }
    auto samples = std::make_shared<Samples>(mono.size());
    std::transform(mono.begin(), mono.end(), samples->begin(), [](float v) {
        return static_cast<std::int16_t>(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    });
    return samples;
}

bool save(const QString &path, const Samples &samples, QString *error)
{
    CaptureWriter w;
    if (!w.open(path, error))
        return false;
    w.write(samples.data(), static_cast<int>(samples.size()));
    w.close();
    return true;
}

CaptureWriter::~CaptureWriter()
{
    close();
}

bool CaptureWriter::open(const QString &path, QString *error)
{
    close();
    SF_INFO info{};
    info.samplerate = Rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    m_file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!m_file) {
        if (error)
            *error = QString::fromUtf8(sf_strerror(nullptr));
        return false;
    }
    m_path = path;
    m_pending.clear();
    m_pending.reserve(Rate);
    return true;
}

void CaptureWriter::write(const std::int16_t *samples, int count)
{
    if (!m_file)
        return;
    m_pending.insert(m_pending.end(), samples, samples + count);
    if (m_pending.size() >= std::size_t(Rate))
        flush();
}

void CaptureWriter::flush()
{
    if (!m_file || m_pending.empty())
        return;
    sf_write_short(m_file, m_pending.data(), static_cast<sf_count_t>(m_pending.size()));
    sf_command(m_file, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    m_pending.clear();
}

void CaptureWriter::close()
{
    flush();
    if (m_file)
        sf_close(m_file);
    m_file = nullptr;
}

} // namespace Audio
