#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class QIODevice;

// The board's line audio: 8 kHz, mono, 16-bit, in 20 ms frames.
namespace Audio {

constexpr int Rate = 8000;
constexpr int FrameSamples = 160;   // 20 ms
// What a sound file may be: its rate, and how long it plays at most.
constexpr int MinFileRate = 1000;
constexpr int MaxFileRate = 384000;
constexpr int MaxFileSeconds = 600;

using Samples = std::vector<std::int16_t>;
using SharedSamples = std::shared_ptr<const Samples>;

// Any sound libsndfile reads, mixed to mono and converted to 8 kHz. Null, with the reason in
// error, when it cannot be read, holds no sound, has a rate outside MinFileRate..MaxFileRate,
// or plays longer than MaxFileSeconds. What a file's header claims is never trusted.
SharedSamples load(const QString &path, QString *error);
SharedSamples load(QIODevice &device, QString *error);
// What a sound file holds, as its header says: "WAV, PCM 16 bits", its rate, channels, frames.
struct FileInfo {
    QString format;
    int rate = 0;
    int channels = 0;
    std::int64_t frames = 0;
};
bool inspect(const QString &path, FileInfo *info, QString *error);

// Writes a WAV at the line's format, replacing the file. False, with the path and the reason, when it
// cannot be created or not all of it could be written (a full disk).
bool save(const QString &path, const Samples &samples, QString *error);

// A WAV at the line's format written as the port plays. Its header is valid from the moment
// it is created; frames are handed to the file a fifth of a second at a time, each time with
// the header brought up to date, and on close: a file cut short by a killed program still
// opens and holds all but its last moments. It never grows past the 4 GB a WAV's sizes can
// describe. A write the disk takes only in part (a full disk, a file
// size limit) stops the file there: it stays a valid WAV of what was written, and what comes
// after is counted as lost, never written after a gap.
class CaptureWriter
{
public:
    CaptureWriter() = default;
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    // Creates <folder>/<name>.wav, never replacing a file: when the name is taken, by this
    // program or another, it takes <name>-2.wav, <name>-3.wav and so on. A file whose header
    // cannot be written (a full disk) is removed again: no capture rather than a broken one.
    bool create(const QString &folder, const QString &name, QString *error);
    // Opens path, replacing what is there.
    bool open(const QString &path, QString *error);
    // False once writing has failed, by this call or an earlier one.
    bool write(const std::int16_t *samples, int count);
    // Writes what is left and closes the file; false when writing failed at any point.
    bool close();
    bool isOpen() const { return m_fd >= 0; }
    const QString &path() const { return m_path; }
    // Why writing stopped; empty while it has not.
    const QString &error() const { return m_error; }
    // Whether it stopped for want of room: a full disk, a quota, a file size limit.
    bool outOfRoom() const { return m_outOfRoom; }
    // Samples on disk, and samples handed over that never reached it, since the file was made.
    std::int64_t written() const { return m_written; }
    std::int64_t lost() const { return m_lost; }

private:
    bool start(int fd, const QString &path);
    void failed(int err);
    bool put(const std::int16_t *samples, int count);
    void flush();

    int m_fd = -1;
    QString m_path;
    Samples m_pending;
    QString m_error;
    bool m_outOfRoom = false;
    std::int64_t m_written = 0;
    std::int64_t m_lost = 0;
};

} // namespace Audio
