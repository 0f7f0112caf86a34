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
// capture of what it carried in each call. The board holds its lock around every use.
class PortPlayer
{
public:
    std::vector<Utterance> playList;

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

    // A call begins: what the port carries in it goes to a capture of its own, created in
    // folder as <name>.wav at its first frame.
    void beginCall(const QString &folder, const QString &name);
    // The call ends and its capture is closed, so open files follow the calls in progress.
    void endCall();
    // Adds a frame to the call's capture. False, with the reason, only when the capture has
    // just failed to open; the call then goes on without one.
    bool record(const std::int16_t *frame, QString *error);
    // The capture of the current or last call; empty when it had none.
    QString capturePath() const { return m_capturePath; }

private:
    bool m_playing = false;
    std::deque<Segment> m_queue;
    std::size_t m_offset = 0;   // into m_queue.front()
    QString m_stopKeys;
    qint64 m_startNs = 0;
    std::int64_t m_framesDone = 0;    // of this play
    std::int64_t m_framesTotal = 0;   // since the library started
    std::unique_ptr<Audio::CaptureWriter> m_capture;
    QString m_captureFolder;
    QString m_captureName;   // empty once the capture was created or failed
    QString m_capturePath;
};
