#pragma once

#include "Audio.h"
#include "BoardSettings.h"
#include "Fala.h"
#include "EventPump.h"
#include "ReturnCodes.h"
#include "TelephonyControl.h"

#include <QThread>

#include <QElapsedTimer>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class PromptSet;
class QAudioSink;
class QIODevice;
class QTimer;
class SoftBoard;

enum class LineState { OnHook, Ringing, OffHook };

// The side of the board that faces the lines: what callers do to a port. Real line
// backends and the tests drive the board through it. Safe to call from any thread.
class LineSide
{
public:
    explicit LineSide(SoftBoard &board) : m_board(board) {}

    // A call arrives on an on-hook port: the port rings (1 s on, 4 s off) until it is
    // answered or the caller gives up, after maxRings rings when maxRings > 0.
    bool offerCall(std::int16_t port, int maxRings = 0);
    // The caller gives up before the call is answered.
    bool abandonCall(std::int16_t port);
    // The far end presses a key while the port is off hook.
    bool pressKey(std::int16_t port, char key);
    // The far end hangs up while the port is off hook; the port stays off hook.
    bool farEndHangUp(std::int16_t port);

private:
    SoftBoard &m_board;
};

// The software board: the console's default telephony control.
class SoftBoard : public TelephonyControl
{
    Q_OBJECT
public:
    struct Cadence {
        std::chrono::milliseconds on{1000};
        std::chrono::milliseconds off{4000};
    };

    explicit SoftBoard(QObject *parent = nullptr);
    SoftBoard(Cadence cadence, QObject *parent = nullptr);
    ~SoftBoard() override;

    std::int16_t StartParlorKit() override;
    std::int16_t EndParlorKit() override;
    std::int16_t AnswerCall(std::int16_t port, std::int32_t settleMs) override;
    std::int16_t HangUp(std::int16_t port) override;
    void LibraryPath(const QString &folder) override;
    void StockSigsPath(const QString &folder) override;
    std::int16_t PlayListAdd(std::int16_t port, std::int16_t itemType, const QString &value,
                             const QString &format, std::int32_t reserved) override;
    std::int16_t PlayListClear(std::int16_t port) override;
    std::int16_t PlayListPlay(std::int16_t port, const QString &stopKeys) override;
    std::int16_t PlayCurrency(std::int16_t port, const QString &value, const QString &stopKeys,
                              std::int32_t pauseMs) override;
    std::int16_t PlayNumber(std::int16_t port, const QString &value, const QString &stopKeys,
                            std::int32_t pauseMs) override;
    std::int16_t PlayCardinal(std::int16_t port, const QString &value, const QString &stopKeys,
                              std::int32_t pauseMs) override;
    std::int16_t PlayTime(std::int16_t port, const QString &value, const QString &stopKeys,
                          std::int32_t pauseMs) override;
    std::int16_t PlayDate(std::int16_t port, const QString &value, const QString &format,
                          const QString &stopKeys, std::int32_t pauseMs) override;
    bool DriverStarted() override;
    std::int16_t GetReturnText(std::int16_t &code, LibraryTextBuffer &buffer) override;
    std::int16_t GetVersion(LibraryTextBuffer &buffer, std::int16_t kind) override;

    LineSide &lineSide() { return m_lineSide; }
    LineState lineState(std::int16_t port) const;
    int portCount() const;
    QString libraryPath() const;
    QString stockSigsPath() const;

    // Raises a port report from whatever thread calls it, as the line side does.
    void raisePortValue(std::int16_t port, std::int16_t value);
    // The board's own thread, on which it rings and plays.
    QThread *boardThread() { return &m_thread; }
    // True while the port is playing what it was last given.
    bool isPlaying(std::int16_t port) const;
    // The capture file of the port since the library last started; empty before it first played.
    QString capturePath(std::int16_t port) const;
    // Audio frames the port has carried since the library started.
    std::int64_t framesPlayed(std::int16_t port) const;

private:
    friend class LineSide;
    // A stretch of what a port plays: a prompt, or silence.
    struct Segment {
        Audio::SharedSamples samples;
        std::size_t silence = 0;
        std::size_t size() const { return samples ? samples->size() : silence; }
    };
    using Utterance = std::vector<Segment>;

    struct Line {
        LineState state = LineState::OnHook;
        std::uint64_t call = 0;   // changes with every call offered, so stale rings stop
        int ringsLeft = 0;        // 0: the caller waits forever
        std::int32_t settleMs = 0;
        qint64 answeredNs = 0;

        std::vector<Utterance> playList;
        bool playing = false;
        std::deque<Segment> queue;
        std::size_t offset = 0;   // into queue.front()
        QString stopKeys;
        qint64 startNs = 0;
        std::int64_t framesDone = 0;
        std::int64_t framesTotal = 0;
        std::unique_ptr<Audio::CaptureWriter> capture;
    };

    // Checks started and port; the caller holds m_mutex.
    std::int16_t checkPort(std::int16_t port) const;
    // Also checks that the port is off hook.
    std::int16_t checkOffHook(std::int16_t port) const;
    Line &line(std::int16_t port) { return m_lines[static_cast<std::size_t>(port - 1)]; }
    const Line &line(std::int16_t port) const { return m_lines[static_cast<std::size_t>(port - 1)]; }
    // Keeps the detail GetReturnText shows with the code; needs no lock held.
    std::int16_t refuse(ReturnCode rc, const QString &detail);
    static void stopPlayback(Line &line);
    // Rings the call once more; false when it no longer rings.
    bool ringTick(std::int16_t port, std::uint64_t call);
    void stopAllLines();

    // Turns a value into its prompts. Called without m_mutex: it may load prompts from disk.
    std::int16_t utterance(const Fala::Resultado &fala, std::int32_t pauseMs, Utterance *out);
    std::int16_t speak(std::int16_t port, const Fala::Resultado &fala, const QString &stopKeys, std::int32_t pauseMs);
    // Replaces what the port plays; the caller holds m_mutex.
    void startPlayback(Line &line, const Utterance &what, const QString &stopKeys);
    void audioTick();
    void kickAudio();
    // On the board thread: plays the monitored port on the sound device, when there is one.
    void openMonitor(int port);
    void closeMonitor();
    // Renders one frame of the line; false when it has nothing more to play.
    static bool renderFrame(Line &line, std::int16_t *frame);

    Cadence m_cadence;
    LineSide m_lineSide{*this};
    EventPump m_pump;
    QThread m_thread;
    QObject *m_worker = nullptr;   // lives on m_thread; parent of the ring timers

    mutable std::mutex m_mutex;
    bool m_started = false;
    QString m_libraryPath;
    QString m_stockSigsPath;
    BoardSettings m_settings;
    std::vector<Line> m_lines;     // index 0 is port 1
    std::shared_ptr<PromptSet> m_prompts;
    QElapsedTimer m_clock;
    QString m_startStamp;          // names this start's capture files
    // Board thread only.
    std::unique_ptr<QAudioSink> m_monitor;
    QIODevice *m_monitorOut = nullptr;
    int m_monitorPort = 0;
    std::mutex m_detailsMutex;     // taken alone or after m_mutex, never before it
    std::map<std::int16_t, QString> m_details;  // last refusal detail per code
};
