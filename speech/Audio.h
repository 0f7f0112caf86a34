#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

struct sf_private_tag;

// The board's line audio: 8 kHz, mono, 16-bit, in 20 ms frames.
namespace Audio {

constexpr int Rate = 8000;
constexpr int FrameSamples = 160;   // 20 ms

using Samples = std::vector<std::int16_t>;
using SharedSamples = std::shared_ptr<const Samples>;

// Any file libsndfile reads, mixed to mono and resampled to 8 kHz. Null, with the reason in
// error, when it cannot be read.
SharedSamples load(const QString &path, QString *error);
// Writes a WAV at the line's format.
bool save(const QString &path, const Samples &samples, QString *error);

// A WAV at the line's format written as the port plays. Frames are handed to the file a
// second at a time, each time with its header brought up to date, and on close: a file cut
// short by a killed program still opens and holds all but the last second.
class CaptureWriter
{
public:
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    bool open(const QString &path, QString *error);
    void write(const std::int16_t *samples, int count);
    void close();
    bool isOpen() const { return m_file != nullptr; }
    const QString &path() const { return m_path; }

private:
    void flush();

    sf_private_tag *m_file = nullptr;
    QString m_path;
    Samples m_pending;
};

} // namespace Audio
