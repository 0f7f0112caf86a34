#pragma once

#include "Audio.h"
#include "CaptureSink.h"
#include "Utterance.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

// What a port plays: its play list, what plays now and the keys that stop it, and the
// captures of each call. The board holds its lock around every use.
class PortPlayer
{
public:
    std::vector<Utterance> playList;

    // A call begins at nowNs. What the port carries in it goes to a capture of its own,
    // <name>.wav in folder (or the next free name), and what the far end sends to the same
    // name with "-recebido", each created at its first frame; both stop growing after
    // maxFrames frames. continuous: the port carries silence while nothing plays, so the far
    // end hears the whole call; otherwise it carries only what plays.
    void beginCall(CaptureSink &sink, const QString &folder, const QString &name, bool continuous, qint64 nowNs,
                   std::int64_t maxFrames);
    // The call ends: nothing more is carried, and its captures are closed.
    void endCall();

    // Replaces what plays, holding it back by holdBack samples of silence. A port that
    // carries only what plays starts its frames at nowNs; a continuous one goes on at its pace.
    void start(const Utterance &sound, const QString &stopKeys, qint64 nowNs, std::size_t holdBack,
               const QString &what = {});
    // What plays or played last, as the board's log names it.
    const QString &what() const { return m_what; }
    void stop();
    bool playing() const { return m_playing; }
    bool stopsOn(QChar key) const { return m_playing && m_stopKeys.contains(key); }

    // The frames the line clock owes the port at nowNs. After a stall it skips ahead and
    // owes at most a few. beat false: a tick out of the beat, for a play just begun; a port
    // that carries every frame of its call keeps to the beat and owes nothing then (its next
    // frame would go early, and the beat after it would have none).
    std::int64_t framesOwed(qint64 nowNs, bool beat = true);
    enum class Frame { Silence, Played, Finished };
    // Renders the next frame into frame, keeps it in the call's capture and counts it:
    // silence, a frame of what plays, or the last frame of it.
    Frame next(std::int16_t *frame);
    // Keeps one frame of what the far end sent, for the frame last carried, in the call's
    // other capture; frames carried before the far end's first are silence there, so the
    // two captures of a call line up.
    void heard(const std::int16_t *samples, int count);

    std::int64_t framesTotal() const { return m_framesTotal; }
    // The capture of what the current or last call carried; empty when it had none.
    CaptureSink::Handle capture() const { return m_sent; }
    // The paths of the call's two captures (what the port carried, what the far end sent),
    // as far as they are made; without waiting for the disk.
    std::pair<QString, QString> capturePaths() const
    {
        return {CaptureSink::knownPath(m_sent), CaptureSink::knownPath(m_received)};
    }

private:
    void render(std::int16_t *frame);
    // Whether the call's captures may take another frame; says once when they stop.
    bool captureRoom();

    bool m_playing = false;
    bool m_continuous = false;
    std::deque<Segment> m_queue;
    std::size_t m_offset = 0;   // into m_queue.front()
    QString m_stopKeys;
    QString m_what;
    qint64 m_clockNs = 0;             // when the frames being counted began
    std::int64_t m_framesDone = 0;    // since m_clockNs
    std::int64_t m_framesTotal = 0;   // since the library started

    CaptureSink *m_sink = nullptr;
    QString m_folder, m_name;         // of the call in progress; empty when there is none
    CaptureSink::Handle m_sent, m_received;
    std::int64_t m_callFrames = 0;    // carried in the call, into its first capture
    std::int64_t m_heardFrames = 0;   // into its second
    std::int64_t m_maxFrames = 0;
};
