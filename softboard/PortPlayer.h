#pragma once

#include "Audio.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// A stretch of what a port plays: a prompt, or silence.
struct Segment {
    Audio::SharedSamples samples;
    std::size_t silence = 0;
    std::size_t size() const { return samples ? samples->size() : silence; }
};
using Utterance = std::vector<Segment>;

// What a port plays: its play list, what plays now and the keys that stop it, and the
// capture of what it carried. The board holds its lock around every use.
class PortPlayer
{
public:
    std::vector<Utterance> playList;
    std::unique_ptr<Audio::CaptureWriter> capture;

    // Replaces what plays, holding it back by holdBack samples of silence; frames are due
    // from nowNs on.
    void start(const Utterance &what, const QString &stopKeys, qint64 nowNs, std::size_t holdBack);
    void stop();
    bool playing() const { return m_playing; }
    bool stopsOn(QChar key) const { return m_playing && m_stopKeys.contains(key); }

    // The frames the line clock owes the port at nowNs. After a stall it skips ahead and
    // owes at most a few.
    std::int64_t framesOwed(qint64 nowNs);
    // Renders the next frame, padded with silence at the end; false when nothing is left.
    bool renderFrame(std::int16_t *frame);
    // The frame went out; true when it was the last one.
    bool carried();
    std::int64_t framesTotal() const { return m_framesTotal; }

private:
    bool m_playing = false;
    std::deque<Segment> m_queue;
    std::size_t m_offset = 0;   // into m_queue.front()
    QString m_stopKeys;
    qint64 m_startNs = 0;
    std::int64_t m_framesDone = 0;    // of this play
    std::int64_t m_framesTotal = 0;   // since the library started
};
