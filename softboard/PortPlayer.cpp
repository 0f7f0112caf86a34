#include "PortPlayer.h"

#include <algorithm>
#include <utility>
#include <cstring>

namespace {
constexpr qint64 kFrameNs = 1'000'000'000LL * Audio::FrameSamples / Audio::Rate;
constexpr std::int64_t kMaxCatchUp = 10;   // frames
} // namespace

void PortPlayer::start(const Utterance &what, const QString &stopKeys, qint64 nowNs, std::size_t holdBack)
{
    m_queue.assign(what.begin(), what.end());
    if (holdBack > 0)
        m_queue.push_front(Segment{nullptr, holdBack});
    m_offset = 0;
    m_stopKeys = stopKeys;
    m_startNs = nowNs;
    m_framesDone = 0;
    m_playing = true;
}

void PortPlayer::stop()
{
    m_playing = false;
    m_queue.clear();
}

std::int64_t PortPlayer::framesOwed(qint64 nowNs)
{
    if (!m_playing)
        return 0;
    // The first frame is due at the start, so a play is heard as its call returns.
    const std::int64_t due = (nowNs - m_startNs) / kFrameNs + 1;
    if (due - m_framesDone > kMaxCatchUp)
        m_framesDone = due - kMaxCatchUp;
    return due - m_framesDone;
}

bool PortPlayer::renderFrame(std::int16_t *frame)
{
    int filled = 0;
    while (filled < Audio::FrameSamples && !m_queue.empty()) {
        Segment &seg = m_queue.front();
        const std::size_t left = seg.size() - m_offset;
        const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(Audio::FrameSamples - filled));
        if (seg.samples)
            std::memcpy(frame + filled, seg.samples->data() + m_offset, n * sizeof(std::int16_t));
        else
            std::memset(frame + filled, 0, n * sizeof(std::int16_t));
        filled += static_cast<int>(n);
        m_offset += n;
        if (m_offset >= seg.size()) {
            m_queue.pop_front();
            m_offset = 0;
        }
    }
    if (filled == 0) {
        m_playing = false;
        return false;
    }
    std::memset(frame + filled, 0, static_cast<std::size_t>(Audio::FrameSamples - filled) * sizeof(std::int16_t));
    return true;
}

bool PortPlayer::carried()
{
    ++m_framesDone;
    ++m_framesTotal;
    if (m_queue.empty())
        m_playing = false;
    return !m_playing;
}

void PortPlayer::beginCall(const QString &folder, const QString &name)
{
    endCall();
    m_captureFolder = folder;
    m_captureName = name;
}

void PortPlayer::endCall()
{
    m_capture.reset();
    m_captureName.clear();
}

bool PortPlayer::record(const std::int16_t *frame, QString *error)
{
    if (!m_captureName.isEmpty()) {
        auto capture = std::make_unique<Audio::CaptureWriter>();
        const QString name = std::exchange(m_captureName, QString());
        if (!capture->create(m_captureFolder, name, error))
            return false;
        m_capture = std::move(capture);
        m_capturePath = m_capture->path();
    }
    if (m_capture)
        m_capture->write(frame, Audio::FrameSamples);
    return true;
}
