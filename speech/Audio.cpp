/*
 * Decodes sound files into the line's mono 16-bit samples, and writes such samples out as WAV.
 * Loading goes through libsndfile block by block: the channels are averaged into one, then ToLine
 * converts the rate and rounds. inspect only opens the file and reports what its header says.
 * Writing goes through CaptureWriter, which gathers samples in memory, appends them to the file
 * and then rewrites the header to match. Its first failure stops further writing and stays
 * readable after close, until another file is started.
 */
#include "Audio.h"

#include <QtEndian>

#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <sndfile.h>
#include <soxr.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

namespace Audio {

namespace {

// A frame is one sample of each channel, so a block read from the file holds kBlockFrames times
// the channel count of floats.
constexpr sf_count_t kBlockFrames = 4096;

// libsndfile keeps the reason an open failed in one place for the whole process: every open
// and the reading of that reason happen under this lock.
std::mutex g_openMutex;

// Call it with g_openMutex still held from the failed open, or another thread's open may have
// replaced the reason.
QString openError()
{
    return QString::fromUtf8(sf_strerror(nullptr));
}

// libsndfile reads through the device, so a file and a buffer in memory load the same way.
sf_count_t vioLength(void *device) { return static_cast<QIODevice *>(device)->size(); }
// Turns the three kinds of offset into one from the start: SEEK_END with -10 in 100 bytes goes to
// 90. Returns the new position, or -1 with the device not moved when the target lies outside it.
sf_count_t vioSeek(sf_count_t offset, int whence, void *user)
{
    auto *device = static_cast<QIODevice *>(user);
    qint64 to = offset;
    if (whence == SEEK_CUR)
        to += device->pos();
    else if (whence == SEEK_END)
        to += device->size();
    // Past the end there is nothing to read, in a file or in memory.
    if (to < 0 || to > device->size() || !device->seek(to))
        return -1;
    return device->pos();
}
sf_count_t vioRead(void *ptr, sf_count_t count, void *device)
{
    const qint64 n = static_cast<QIODevice *>(device)->read(static_cast<char *>(ptr), count);
    return n < 0 ? 0 : n;
}
sf_count_t vioWrite(const void *, sf_count_t, void *) { return 0; }
sf_count_t vioTell(void *device) { return static_cast<QIODevice *>(device)->pos(); }

// Returns null whatever happens, so load can set the reason and leave in one statement. error may
// be null.
SharedSamples fail(QString *error, const QString &why)
{
    if (error)
        *error = why;
    return nullptr;
}

struct SoxrDeleter {
    void operator()(soxr_t s) const { soxr_delete(s); }
};

// Mono float blocks in, the line's 16-bit samples out, converting the rate on the way.
class ToLine
{
public:
    // m_ratio is output samples per input sample: 0.5 from 16000 Hz to 8000 Hz. At equal rates
    // m_soxr stays null and push copies without converting. It is null after a failed creation
    // too, so error() must be checked before the first push, or samples would pass at the wrong
    // rate.
    explicit ToLine(int inRate) : m_ratio(double(Rate) / inRate)
    {
        if (inRate == Rate)
            return;
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t e = nullptr;
        m_soxr.reset(soxr_create(inRate, Rate, 1, &e, nullptr, &quality, nullptr));
        if (e)
            m_error = QString::fromUtf8(e);
    }
    const QString &error() const { return m_error; }

    // in == nullptr ends the stream.
    bool push(const float *in, std::size_t count)
    {
        if (!m_soxr) {
            append(in, count);
            return true;
        }
        std::size_t done = 0;
        // soxr may take only part of the input and give only part of the output, so it is called
        // until all input is used or, at the end of the stream, until it makes nothing more.
        do {
            std::size_t used = 0, made = 0;
            // Room for what the remaining input should make, and 64 more: 4096 samples at a ratio
            // of 0.5 get 2112. At the end of the stream the room is just those 64, filled as many
            // times as needed.
            m_block.resize(static_cast<std::size_t>(std::ceil(double(count - done) * m_ratio)) + 64);
            const soxr_error_t e = soxr_process(m_soxr.get(), in ? in + done : nullptr, in ? count - done : 0, &used,
                                                m_block.data(), m_block.size(), &made);
            if (e) {
                m_error = QString::fromUtf8(e);
                return false;
            }
            append(m_block.data(), made);
            done += used;
            // With input left, a call that neither takes nor makes anything would repeat forever.
            if (made == 0 && (!in || used == 0))
                break;
        } while (in ? done < count : true);
        return true;
    }
    // Moves the samples out, so take them once, after the push that ends the stream.
    Samples take() { return std::move(m_out); }

private:
    void append(const float *in, std::size_t count)
    {
        // The end of the stream comes here as null when no rate is converted; nothing was held
        // back then.
        if (!in)
            return;
        const std::size_t at = m_out.size();
        m_out.resize(at + count);
        // Resampling can overshoot full scale, and unclamped values would not fit 16 bits: 1.2
        // becomes 32767 and -1.0 becomes -32767.
        std::transform(in, in + count, m_out.begin() + static_cast<std::ptrdiff_t>(at), [](float v) {
            return static_cast<std::int16_t>(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
        });
    }

    double m_ratio;
    std::unique_ptr<soxr, SoxrDeleter> m_soxr;
    std::vector<float> m_block;
    Samples m_out;
    QString m_error;
};

} // namespace

// The device must already be open for reading, and is read until this returns. The result is null,
// with the reason in error, on any failure; it is never an empty set of samples.
SharedSamples load(QIODevice &device, QString *error)
{
    SF_VIRTUAL_IO io{vioLength, vioSeek, vioRead, vioWrite, vioTell};
    SF_INFO info{};
    SNDFILE *f = nullptr;
    {
        std::lock_guard lock(g_openMutex);
        f = sf_open_virtual(&io, SFM_READ, &info, &device);
        if (!f)
            return fail(error, openError());
    }
    const std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> file(f, sf_close);
    if (info.channels < 1)
        return fail(error, QStringLiteral("sem canais de áudio"));
    if (info.samplerate < MinFileRate || info.samplerate > MaxFileRate)
        return fail(error, QStringLiteral("taxa de amostragem de %1 Hz fora de %2 a %3 Hz")
                               .arg(info.samplerate).arg(MinFileRate).arg(MaxFileRate));
    // The header's frame count may be unknown or false: read until the file ends, and keep
    // no more than the longest file allowed.
    const std::int64_t maxFrames = std::int64_t(MaxFileSeconds) * info.samplerate;
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> interleaved(static_cast<std::size_t>(kBlockFrames) * channels);
    std::vector<float> mono(static_cast<std::size_t>(kBlockFrames));
    ToLine line(info.samplerate);
    if (!line.error().isEmpty())
        return fail(error, line.error());
    std::int64_t frames = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(file.get(), interleaved.data(), kBlockFrames);
        if (got <= 0)
            break;
        // Counted at the file's own rate, as maxFrames is, before any conversion.
        frames += got;
        if (frames > maxFrames)
            return fail(error, QStringLiteral("mais de %1 segundos de áudio").arg(MaxFileSeconds));
        // Samples lie frame by frame, left then right in stereo. The mean, unlike the sum, cannot
        // exceed the loudest channel: 0.5 and -0.1 give 0.2.
        for (sf_count_t i = 0; i < got; ++i) {
            float sum = 0;
            for (std::size_t c = 0; c < channels; ++c)
                sum += interleaved[static_cast<std::size_t>(i) * channels + c];
            mono[static_cast<std::size_t>(i)] = sum / static_cast<float>(channels);
        }
        if (!line.push(mono.data(), static_cast<std::size_t>(got)))
            return fail(error, line.error());
    }
    // The loop stops the same way at the end of the file and on a read error; only the file's
    // error state tells them apart.
    if (sf_error(file.get()) != SF_ERR_NO_ERROR)
        return fail(error, QString::fromUtf8(sf_strerror(file.get())));
    // The resampler still holds the last samples, and the sound would lose its tail without this.
    if (!line.push(nullptr, 0))
        return fail(error, line.error());
    Samples samples = line.take();
    if (samples.empty())
        return fail(error, QStringLiteral("arquivo sem áudio"));
    return std::make_shared<const Samples>(std::move(samples));
}

SharedSamples load(const QString &path, QString *error)
{
    // A pipe or a device would hold the caller until someone writes to it.
    const QFileInfo info(path);
    // A path that does not exist passes this test, so that the open below fails and gives the
    // system's reason.
    if (info.exists() && !info.isFile())
        return fail(error, QStringLiteral("não é um arquivo comum"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("não foi possível abrir: %1").arg(file.errorString()));
    return load(file, error);
}

// Decodes no audio, so frames is the header's claim, which load does not rely on. out is written
// only on success.
bool inspect(const QString &path, FileInfo *out, QString *error)
{
    if (QFileInfo(path).exists() && !QFileInfo(path).isFile()) {
        if (error)
            *error = QStringLiteral("não é um arquivo comum");
        return false;
    }
    SF_INFO info{};
    SNDFILE *f = nullptr;
    {
        std::lock_guard lock(g_openMutex);
        f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
        if (!f) {
            if (error)
                *error = openError();
            return false;
        }
    }
    // info.format packs the container and the sample encoding in one number; each mask keeps one
    // of them, and libsndfile then looks up its name. A name it does not find is shown as "?".
    SF_FORMAT_INFO major{info.format & SF_FORMAT_TYPEMASK, nullptr, nullptr};
    SF_FORMAT_INFO minor{info.format & SF_FORMAT_SUBMASK, nullptr, nullptr};
    sf_command(f, SFC_GET_FORMAT_INFO, &major, sizeof major);
    sf_command(f, SFC_GET_FORMAT_INFO, &minor, sizeof minor);
    out->format = QStringLiteral("%1, %2").arg(QString::fromUtf8(major.name ? major.name : "?"),
                                               QString::fromUtf8(minor.name ? minor.name : "?"));
    out->rate = info.samplerate;
    out->channels = info.channels;
    out->frames = info.frames;
    sf_close(f);
    return true;
}

bool save(const QString &path, const Samples &samples, QString *error)
{
    CaptureWriter w;
    if (!w.open(path, error))
        return false;
    // The result can be ignored here: an error stays in the writer, and close returns false for
    // it.
    w.write(samples.data(), static_cast<int>(samples.size()));
    if (!w.close()) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, w.error());
        return false;
    }
    return true;
}

// A capture is 8 kHz mono 16-bit PCM in a plain WAV file, written here rather than through
// libsndfile, which keeps some 12 kB per open file: a board holds two open for every call.
namespace {

// 12 bytes of RIFF and WAVE, 24 of the format chunk and 8 that open the data chunk.
constexpr std::int64_t kHeaderBytes = 44;
// What a WAV's 32-bit sizes can describe: the RIFF size is the data's and 36 more.
constexpr std::int64_t kMaxDataBytes = 0xFFFFFFFFLL - 36;
constexpr int kWriteSamples = Rate / 5;   // handed to the disk in writes of a fifth of a second

// dataBytes may not exceed kMaxDataBytes, or the 32-bit sizes would wrap. The RIFF size leaves out
// the first 8 of the 44 bytes: 16000 bytes of data, one second, give 16036.
QByteArray wavHeader(std::int64_t dataBytes)
{
    QByteArray h(kHeaderBytes, '\0');
    const auto put32 = [&h](int at, quint32 v) { qToLittleEndian(v, h.data() + at); };
    const auto put16 = [&h](int at, quint16 v) { qToLittleEndian(v, h.data() + at); };
    h.replace(0, 4, "RIFF");
    put32(4, quint32(36 + dataBytes));
    h.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    put16(20, 1);            // PCM
    put16(22, 1);            // mono
    put32(24, quint32(Rate));
    put32(28, quint32(Rate * 2));
    put16(32, 2);
    put16(34, 16);
    h.replace(36, 4, "data");
    put32(40, quint32(dataBytes));
    return h;
}

} // namespace

// Writes out what is still pending, but nobody sees the result; a caller that needs it calls close
// first.
CaptureWriter::~CaptureWriter()
{
    close();
}

// Takes over fd and resets all that was kept of the previous file. On failure m_fd stays open, and
// the caller must close it.
bool CaptureWriter::start(int fd, const QString &path)
{
    m_fd = fd;
    m_path = path;
    m_pending.clear();
    m_error.clear();
    m_outOfRoom = false;
    m_written = 0;
    m_lost = 0;
    // A reader sees a valid, empty WAV before the first samples are written.
    // The samples follow it: it is written where the file's offset moves past it.
    const QByteArray header = wavHeader(0);
    if (::write(m_fd, header.constData(), std::size_t(header.size())) != header.size()) {
        failed(errno);
        return false;
    }
    return true;
}

// A full disk, a file size limit and a spent quota all count as out of room, and the flag then
// stays set until the next start.
void CaptureWriter::failed(int err)
{
    m_error = QString::fromLocal8Bit(std::strerror(err));
    m_outOfRoom = m_outOfRoom || err == ENOSPC || err == EFBIG || err == EDQUOT;
}

// Finishes the file open before, if any, and empties one that already exists at path; create never
// does that.
bool CaptureWriter::open(const QString &path, QString *error)
{
    close();
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (start(fd, path))
        return true;
    if (error)
        *error = QStringLiteral("%1: %2").arg(path, m_error);
    close();
    return false;
}

// Tries name.wav, then name-2.wav up to name-10000.wav. O_EXCL makes the test and the creation one
// step, so two writers cannot end up with the same file.
bool CaptureWriter::create(const QString &folder, const QString &name, QString *error)
{
    close();
    for (int n = 1; n <= 10'000; ++n) {
        const QString path = folder + QLatin1Char('/') + name
            + (n == 1 ? QString() : QStringLiteral("-%1").arg(n)) + QStringLiteral(".wav");
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            if (error)
                *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (start(fd, path))
            return true;
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, m_error);
        ::close(m_fd);
        m_fd = -1;
        ::unlink(QFile::encodeName(path).constData());
        return false;
    }
    if (error)
        *error = QStringLiteral("%1/%2: nomes esgotados").arg(folder, name);
    return false;
}

bool CaptureWriter::write(const std::int16_t *samples, int count)
{
    if (m_fd < 0)
        return false;
    // After a failure nothing more is written, so the file has no gap in the middle; the samples
    // are only counted as lost.
    if (!m_error.isEmpty()) {
        m_lost += count;
        return false;
    }
    // A large block goes straight to disk only when nothing waits, or it would overtake earlier
    // samples. Otherwise samples gather until 1600: with 160 a call, every tenth call writes.
    if (m_pending.empty() && count >= kWriteSamples)
        return put(samples, count);
    m_pending.insert(m_pending.end(), samples, samples + count);
    if (m_pending.size() >= std::size_t(kWriteSamples))
        flush();
    return m_error.isEmpty();
}

bool CaptureWriter::put(const std::int16_t *samples, int count)
{
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "WAV samples are little-endian, as in memory here");
    std::int64_t bytes = std::int64_t(count) * 2;
    // Only whole samples that still fit are written. With 4294967000 bytes on disk, 259 remain,
    // rounded down to 258: of 160 samples 129 are written and 31 counted as lost.
    if (m_written * 2 + bytes > kMaxDataBytes) {
        bytes = std::max<std::int64_t>(0, (kMaxDataBytes - m_written * 2) & ~1LL);
        m_error = QStringLiteral("o arquivo chegou aos 4 GB que um WAV descreve");
    }
    std::int64_t done = 0;
    while (done < bytes) {
        const ssize_t n = ::write(m_fd, reinterpret_cast<const char *>(samples) + done, std::size_t(bytes - done));
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failed(errno);
            } else {
                m_error = QStringLiteral("o disco aceitou só %1 de %2 amostras").arg(done / 2).arg(count);
                m_outOfRoom = true;
            }
            break;
        }
        done += n;
    }
    // done counts bytes, so a sample cut in half by a failed write counts as lost.
    m_written += done / 2;
    m_lost += count - done / 2;
    // The header says what is on disk, a short write's part included.
    const QByteArray header = wavHeader(m_written * 2);
    // pwrite leaves the file's offset after the samples, where the next write goes on. The file
    // must not be opened with O_APPEND, under which Linux would add the header at the end.
    if (::pwrite(m_fd, header.constData(), std::size_t(header.size()), 0) != header.size() && m_error.isEmpty())
        failed(errno);
    return m_error.isEmpty();
}

// Pending samples are dropped even when put fails, since put has already counted the unwritten
// ones as lost.
void CaptureWriter::flush()
{
    if (m_fd < 0 || m_pending.empty())
        return;
    put(m_pending.data(), int(m_pending.size()));
    m_pending.clear();
    m_pending.shrink_to_fit();   // an open capture keeps nothing between its writes
}

// The result tells of the whole capture, not just of closing: false if any write failed. Calling
// it again writes nothing and gives the same answer.
bool CaptureWriter::close()
{
    flush();
    if (m_fd >= 0 && ::close(m_fd) != 0 && m_error.isEmpty())
        m_error = QString::fromLocal8Bit(std::strerror(errno));
    m_fd = -1;
    return m_error.isEmpty();
}

} // namespace Audio
