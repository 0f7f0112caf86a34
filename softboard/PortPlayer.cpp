/*
 * Turns queued sound into fixed-size frames at the pace of a clock, and keeps both directions of a
 * call in captures. The holder asks framesOwed how many frames are due and calls next for each,
 * which renders it and counts it as done. heard takes the far end's frames and lines them up with
 * the count that next keeps. beginCall must come first for anything to be captured.
 */
#include "PortPlayer.h"

#include "BoardLog.h"

#include <algorithm>
#include <cstring>

namespace {
// Multiplied before dividing, to keep the integer result exact: 160 samples at 8000 Hz would give
// 20,000,000 ns.
constexpr qint64 kFrameNs = 1'000'000'000LL * Audio::FrameSamples / Audio::Rate;
constexpr std::int64_t kMaxCatchUp = 10;   // frames
} // namespace

void PortPlayer::beginCall(CaptureSink &sink, const QString &folder, const QString &name, bool continuous,
                           qint64 nowNs, std::int64_t maxFrames)
{
    // Closes the previous call's captures through the sink they came from, before m_sink is
    // replaced.
    endCall();
    m_sink = &sink;
    m_folder = folder;
    m_name = name;
    m_sent.reset();
    m_received.reset();
    m_callFrames = 0;
    m_heardFrames = 0;
    m_maxFrames = maxFrames;
    m_continuous = continuous;
    m_clockNs = nowNs;
    m_framesDone = 0;
}

void PortPlayer::endCall()
{
    stop();
    m_continuous = false;
    if (m_sink) {
        if (m_sent)
            m_sink->close(m_sent);
        if (m_received)
            m_sink->close(m_received);
    }
    m_received.reset();
    // The empty name is what makes next and heard stop capturing. m_sent stays, so capture() can
    // still give the ended call's capture.
    m_name.clear();
}

void PortPlayer::start(const Utterance &sound, const QString &stopKeys, qint64 nowNs, std::size_t holdBack,
                       const QString &what)
{
    m_what = what;
    m_queue.assign(sound.begin(), sound.end());
    // A segment without samples is rendered as zeros, so the delay passes through the queue like
    // any other sound.
    if (holdBack > 0)
        m_queue.push_front(Segment{nullptr, holdBack});
    m_offset = 0;
    m_stopKeys = stopKeys;
    if (!m_continuous) {
        // The first frame is due at once, so a play is heard as its call returns.
        m_clockNs = nowNs;
        m_framesDone = 0;
    }
    m_playing = true;
}

void PortPlayer::stop()
{
    m_playing = false;
    m_queue.clear();
}

std::int64_t PortPlayer::framesOwed(qint64 nowNs, bool beat)
{
    if ((!m_playing && !m_continuous) || (m_continuous && !beat))
        return 0;
    // The + 1 makes a frame due at the very start. With 20 ms frames, 45 ms in gives 2 + 1 = 3
    // due, less those done. After a stall with 31 due and 5 done, the count done jumps to 21 and
    // 10 are owed.
    const std::int64_t due = (nowNs - m_clockNs) / kFrameNs + 1;
    if (due - m_framesDone > kMaxCatchUp)
        m_framesDone = due - kMaxCatchUp;
    return due - m_framesDone;
}

void PortPlayer::render(std::int16_t *frame)
{
    int filled = 0;
    // A frame may span segments: with 100 samples left in one and a frame of 160, the next gives
    // 60. An empty segment copies nothing and is popped, so the loop still moves on.
    while (filled < Audio::FrameSamples && !m_queue.empty()) {
        const Segment &seg = m_queue.front();
        const std::size_t n = std::min<std::size_t>(seg.size() - m_offset,
                                                    static_cast<std::size_t>(Audio::FrameSamples - filled));
        if (seg.samples && n > 0)
            std::memcpy(frame + filled, seg.samples->data() + m_offset, n * sizeof(std::int16_t));
        else
            std::fill_n(frame + filled, n, std::int16_t(0));
        filled += static_cast<int>(n);
        m_offset += n;
        if (m_offset >= seg.size()) {
            m_queue.pop_front();
            m_offset = 0;
        }
    }
    std::fill(frame + filled, frame + Audio::FrameSamples, std::int16_t(0));
}

PortPlayer::Frame PortPlayer::next(std::int16_t *frame, CaptureSink::Handle *capture)
{
    Frame kind = Frame::Silence;
    if (m_playing) {
        render(frame);
        // The frame that empties the queue is itself the last one. A play of an empty sound
        // therefore gives one silent frame, reported as Finished.
        kind = m_queue.empty() ? Frame::Finished : Frame::Played;
        m_playing = kind == Frame::Played;
    } else {
        std::fill(frame, frame + Audio::FrameSamples, std::int16_t(0));
    }
    ++m_framesDone;
    ++m_framesTotal;
    if (m_sink && !m_name.isEmpty() && captureRoom()) {
        if (!m_sent)
            m_sent = m_sink->create(m_folder, m_name);
        // Given a place for the handle, next leaves the writing to its caller; the frame is
        // counted as captured either way.
        if (capture)
            *capture = m_sent;
        else
            m_sink->write(m_sent, frame, Audio::FrameSamples);
        ++m_callFrames;
    } else if (capture) {
        capture->reset();
    }
    return kind;
}

bool PortPlayer::captureRoom()
{
    if (m_callFrames < m_maxFrames)
        return true;
    if (m_callFrames == m_maxFrames) {
        qCWarning(lcBoardAudio).noquote() << QStringLiteral("%1: as capturas da chamada param em %2 minutos ([audio] "
                                                            "capture_max_minutes); a chamada segue")
                                                 .arg(m_name)
                                                 .arg(m_maxFrames * Audio::FrameSamples / Audio::Rate / 60);
        // Going one past the limit also tells heard to stop. While the count only equals the
        // limit, heard still takes the far end's side of the last frame.
        ++m_callFrames;   // said once
    }
    return false;
}

int PortPlayer::heard(const std::int16_t *samples, int count, CaptureSink::Handle *capture)
{
    if (capture)
        capture->reset();
    if (!m_sink || m_name.isEmpty() || m_callFrames > m_maxFrames)
        return 0;
    // Named after the capture of what the port carried, so the two of a call pair up.
    if (!m_sent)
        m_sent = m_sink->create(m_folder, m_name);
    if (!m_received)
        m_received = m_sink->createBeside(m_sent, QStringLiteral("-recebido"));
    static const std::int16_t silence[Audio::FrameSamples] = {};
    int silent = 0;
    // With 5 frames carried and none heard, 4 silent ones go first and this becomes the fifth.
    // When the caller does the writing, the number returned tells it how many silent frames to put
    // before this one.
    for (; m_heardFrames + 1 < m_callFrames; ++silent) {
        if (!capture)
            m_sink->write(m_received, silence, Audio::FrameSamples);
        ++m_heardFrames;
    }
    if (capture)
        *capture = m_received;
    else
        m_sink->write(m_received, samples, count);
    ++m_heardFrames;
    return silent;
}
