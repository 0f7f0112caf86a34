#pragma once

// The software board's workings, behind SoftBoard.h: for SoftBoard.cpp and SoftBoardPlay.cpp
// alone.

#include "BoardSettings.h"
#include "CaptureSink.h"
#include "EventPump.h"
#include "Fala.h"
#include "LineClock.h"
#include "LocalLines.h"
#include "PortLine.h"
#include "PortMonitor.h"
#include "PortPlayer.h"
#include "ReturnCodes.h"
#include "SoftBoard.h"
#include "SoundFiles.h"

#include <QThread>

#include <array>
#include <atomic>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <vector>

class PromptSet;

// The times of the calls' records: microseconds since the epoch, to the microsecond.
qint64 wallClockUs();

// The board behind its interface: SoftBoard's operations of the same names forward here.
// It is also what the lines tell the board (LineEvents).
struct SoftBoard::Impl : LineEvents {
    explicit Impl(Cadence cadence);
    ~Impl() override;

    std::int16_t StartParlorKit();
    std::int16_t EndParlorKit();
    std::int16_t AnswerCall(std::int16_t port, std::int32_t settleMs);
    std::int16_t HangUp(std::int16_t port);
    void LibraryPath(const QString &folder);
    void StockSigsPath(const QString &folder);
    std::int16_t PlayListAdd(std::int16_t port, std::int16_t itemType, const QString &value, const QString &format);
    std::int16_t PlayListClear(std::int16_t port);
    std::int16_t PlayListPlay(std::int16_t port, const QString &stopKeys);
    std::int16_t PlayCurrency(std::int16_t port, const QString &value, const QString &stopKeys, std::int32_t pauseMs);
    std::int16_t PlayNumber(std::int16_t port, const QString &value, const QString &stopKeys, std::int32_t pauseMs);
    std::int16_t PlayCardinal(std::int16_t port, const QString &value, const QString &stopKeys, std::int32_t pauseMs);
    std::int16_t PlayTime(std::int16_t port, const QString &value, const QString &stopKeys, std::int32_t pauseMs);
    std::int16_t PlayDate(std::int16_t port, const QString &value, const QString &format, const QString &stopKeys,
                          std::int32_t pauseMs);
    bool DriverStarted();
    std::int16_t GetReturnText(std::int16_t rc, LibraryTextBuffer &buffer);
    std::int16_t GetVersion(LibraryTextBuffer &buffer, std::int16_t kind);

    void addLineBackend(const QString &name, LineBackendFactory make, bool asDefault);
    std::optional<BoardSettings> readSettings(QString *error);
    bool reload(const BoardSettings &settings, QStringList *kept, QString *error);
    BoardSettings settings() const;
    void drain();
    bool idle() const;
    std::shared_ptr<LineBackend> lines() const;
    LineState lineState(std::int16_t port) const;
    int portCount() const;
    QString libraryPath() const;
    QString stockSigsPath() const;
    void raisePortValue(std::int16_t port, std::int16_t value);
    bool isPlaying(std::int16_t port) const;
    QString capturePath(std::int16_t port) const;
    std::int64_t framesPlayed(std::int16_t port) const;

    // What a program is told of the port's call, kept from its offer (or its dial) to its end.
    struct CallRecord {
        CallParties parties;
        bool outgoing = false;
        bool open = false;          // its end is not yet told
        qint64 offeredUs = 0, answeredUs = 0;
        QString keys;
    };
    // The digits a port collects, and what it plays to ask for them.
    struct Collect {
        DigitCollector collector;
        Utterance prompt, again;   // again: the invalid prompt, then the prompt
    };
    // What a port records of its call's far end.
    struct Recording {
        Recorder recorder;
        CaptureSink::Handle file;
        QString path;
        bool started = false;      // false while its beep plays
    };
    struct Port {
        PortLine line;
        PortPlayer player;
        CallRecord record;
        std::optional<Collect> collect;
        std::optional<Recording> recording;
        QString typeAhead;         // keys pressed while nothing collected them
    };

    // LineEvents: what the lines tell the board.
    std::uint64_t offerCall(std::int16_t port, int maxRings, const CallParties &parties) override;
    bool portFree(std::int16_t port) const override;
    bool abandonCall(std::int16_t port, std::uint64_t call, const CallEnd &end) override;
    bool pressKey(std::int16_t port, std::uint64_t call, char key, KeySource source) override;
    bool farEndHangUp(std::int16_t port, std::uint64_t call, const CallEnd &end) override;
    void callRinging(std::int16_t port, std::uint64_t call) override;
    bool callAnswered(std::int16_t port, std::uint64_t call, const CallParties &parties) override;
    void callFailed(std::int16_t port, std::uint64_t call, const CallEnd &end) override;

    // What programs use beyond the console's interface (SoftBoardCalls.cpp).
    std::int16_t PlayItems(std::int16_t port, const QList<SoftBoard::PlayItem> &items, const QString &stopKeys,
                           const QString &call);
    std::int16_t StopPort(std::int16_t port);
    std::int16_t CollectDigits(std::int16_t port, const SoftBoard::CollectOptions &options);
    std::int16_t RecordAudio(std::int16_t port, const Recorder::Options &options, QString *path);
    std::int16_t MakeCall(std::int16_t port, const QString &to, int timeoutSeconds, std::uint64_t *call);
    std::vector<SoftBoard::PortStatus> GetPortStatus() const;
    SoftBoard::PortStatus GetPortStatus(std::int16_t port) const;
    SoftBoard::PortStatus statusOf(std::int16_t port) const;   // the caller holds m_mutex
    // The items' prompts and sounds, one after the other; called without m_mutex.
    std::int16_t itemsUtterance(const QList<SoftBoard::PlayItem> &items, Utterance *out);
    // A key the far end pressed, for the port's collect or recording, or kept for the next collect.
    void operationKey(std::int16_t port, char key, bool stoppedPlay, std::int64_t nowNs);
    // What the port plays ended (done, or stopped by a key, or replaced).
    void operationPlayEnded(std::int16_t port, std::int64_t nowNs);
    // The beat: collects' timeouts, and each recording's frames (heard: what came in this beat,
    // or nullptr).
    void operationsTick(std::int16_t port, const std::int16_t *heard, bool beat, std::int64_t nowNs);
    // The port's collect and recording end for the reason (hangup, stopped).
    void endOperations(std::int16_t port, const QString &reason);
    void collectStep(std::int16_t port, DigitCollector::Step step, std::int64_t nowNs);
    void recordEnded(std::int16_t port, const QString &reason);
    int m_operations = 0;          // ports that collect or record
    void operationsBeat(int lane, std::int64_t nowNs, bool beat);

    // The events of the port's call, under m_mutex, so that they reach the pump in the order
    // the port's state changed. event() makes one of the port's current call.
    CallEvent event(CallEvent::Kind kind, std::int16_t port) const;
    void post(CallEvent &&e);
    // OnPortValue, and its event.
    void report(std::int16_t port, std::int16_t value);
    // What plays on the port ended, for the reason.
    void playEnded(std::int16_t port, const QString &reason);
    // The port's call is over; told once.
    void callEnded(std::int16_t port, const CallEnd &end);
    std::atomic<bool> m_eventsWanted{false};   // someone listens to SoftBoard::callEvent, or a listener
    std::atomic<bool> m_signalWanted{false};   // someone listens to SoftBoard::callEvent
    std::map<int, SoftBoard::CallEventListener> m_listeners;   // under m_mutex
    int m_lastListener = 0;

    // Checks started and port; the caller holds m_mutex.
    std::int16_t checkPort(std::int16_t port) const;
    // Also checks that the port is off hook.
    std::int16_t checkOffHook(std::int16_t port) const;
    // Also that it neither collects nor records, and still carries the call (when not 0).
    std::int16_t checkIdle(std::int16_t port, std::uint64_t call = 0);
    Port &port(std::int16_t n) { return m_ports[static_cast<std::size_t>(n - 1)]; }
    const Port &port(std::int16_t n) const { return m_ports[static_cast<std::size_t>(n - 1)]; }
    // Fails the interface call in progress with the code, and with the detail GetReturnText
    // adds to its text; needs no lock held.
    std::int16_t refuse(ReturnCode rc, const QString &detail);
    std::int16_t refuse(SpeechError error, const QString &detail);
    // Whom a failure belongs to: the calling thread's call on a port, or the board itself
    // (its start, its finish, its version), whoever called.
    enum class Scope { Port, Board };
    // The result of an interface call. A failure is kept for GetReturnText, with its detail,
    // by the scope's owner, and goes to the board's log with the call and the code's text.
    std::int16_t reported(Scope scope, std::int16_t rc, const std::function<QString()> &call);

    // What the interface calls of the same names do.
    std::int16_t start();
    std::int16_t finish();
    std::int16_t answer(std::int16_t port, std::int32_t settleMs);
    std::int16_t hangUp(std::int16_t port);
    std::int16_t version(LibraryTextBuffer &buffer, std::int16_t kind);
    std::int16_t addToList(std::int16_t port, std::int16_t itemType, const QString &value, const QString &format);
    std::int16_t clearList(std::int16_t port);
    std::int16_t playList(std::int16_t port, const QString &stopKeys);
    // Rings the call once more; false when it no longer rings.
    bool ringTick(std::int16_t port, std::uint64_t call);
    // Ends every call and hands back the lines to close, outside the lock.
    std::shared_ptr<LineBackend> stopAllPorts();
    // The backends of board.ini, each given its section; the chosen one is opened by the caller.
    std::int16_t makeLines(const BoardSettings &settings, std::shared_ptr<LineBackend> *lines);
    // The board.ini in force, checked as a start checks it, with the chosen lines configured.
    std::int16_t read(BoardSettings *settings, std::shared_ptr<LineBackend> *lines);

    // Turns a value into its prompts. Called without m_mutex: it may load prompts from disk.
    std::int16_t utterance(const Fala::Resultado &spoken, std::int32_t pauseMs, Utterance *out);
    // call names the interface call and its value for the board's log.
    std::int16_t speak(std::int16_t port, const Fala::Resultado &spoken, const QString &stopKeys, std::int32_t pauseMs,
                       const QString &call);
    // The captures of the port's call begin, now that it is off hook; the caller holds m_mutex.
    void beginCapture(std::int16_t port, qint64 nowNs);
    // Replaces what the port plays; the caller holds m_mutex. what names it in the log.
    void startPlayback(std::int16_t n, const Utterance &sound, const QString &stopKeys, const QString &what);
    // The frames every port of the lane owes at now, on the lane's thread of the line clock.
    // beat false: a tick out of the beat, for a play that just began to be heard at once.
    void audioTick(int lane, std::int64_t now, bool beat);
    // The port's lane ticks at once.
    void kickAudio(std::int16_t port);

    BoardCounters m_counters;
    std::function<void(const CallEvent &)> m_endWatch;   // under m_mutex
    std::mutex m_beatWatchMutex;   // the line clock's and the setter's
    std::function<void()> m_beatWatch;
    std::uint64_t m_beaten = 0;    // under m_beatWatchMutex: the lanes that beat since the watch last heard
    // The lane beat: once every lane in use has, the watch hears it, so that one lane that
    // stops stops it too.
    void beaten(int lane);

    Cadence m_cadence;
    LocalLines m_localLines{*this};
    std::map<QString, LineBackendFactory> m_lineBackends;
    QString m_defaultLineBackend = QStringLiteral("local");
    EventPump m_pump;
    QThread m_thread;
    QObject *m_worker = nullptr;   // lives on m_thread; parent of the ring timers
    std::unique_ptr<LineClock> m_lineClock;
    // The line clock's own, kept from beat to beat so that a beat allocates nothing.
    struct Carried {
        std::int16_t frame[Audio::FrameSamples];
        std::int16_t heard[Audio::FrameSamples];
        CaptureSink::Handle sent, received;   // where each goes, written outside the board's lock
        int silenceBefore = 0;                // frames of silence the second capture takes first
    };
    // A thread writes the captures of every LanesPerSink lanes (1,024 ports): one makes and
    // writes the files faster than several in the one folder, and four keep up with the
    // 131 MB a second of 4,096 calls where one falls behind.
    static constexpr int LanesPerSink = 4;
    std::array<std::unique_ptr<CaptureSink>, (LineClock::MaxLanes + LanesPerSink - 1) / LanesPerSink>
        m_sinks; // before the ports
    // A lane of the line clock serves the ports n with (n - 1) % lanes == its index, and hands
    // their frames to its captures' thread a beat at a time; what follows is its own from
    // beat to beat.
    struct Lane {
        CaptureSink *captures = nullptr;   // one of m_sinks
        std::vector<Carried> audio;
        std::vector<LineBackend::Frame> carried;
        std::vector<std::pair<std::int16_t, QString>> finished;
        std::vector<bool> fed;   // ports whose recording had a frame this beat
        // Held from the board's lock to the end of the captures' writes of a beat, and by
        // whoever ends a call's captures of the lane, so that a call's last frames reach its
        // captures before their close.
        std::mutex writing;
    };
    std::array<Lane, LineClock::MaxLanes> m_laneWork;
    std::atomic<int> m_lanes{1};   // in use since the last start
    std::mutex m_sinksMutex;       // m_sinks: made at a start, drained by anyone
    int laneOf(std::int16_t port) const { return (port - 1) % m_lanes.load(std::memory_order_relaxed); }
    CaptureSink &captures(std::int16_t port) { return *m_laneWork[std::size_t(laneOf(port))].captures; }
    // The port's call ends its captures; the caller holds m_mutex.
    void endCapture(std::int16_t port);
    // The lane writes the frames its beat left for the captures, and lets writing go.
    void writeCaptures(Lane &work, bool heard);
    // Every lane's captures are on disk.
    void drainCaptures();

    std::mutex m_lifecycleMutex;   // held by a start or finish, taken before m_mutex
    mutable std::mutex m_mutex;
    bool m_started = false;
    QString m_libraryPath;
    QString m_shippedLibraryPath;   // the data folder installed with the program
    QString m_stockSigsPath;
    BoardSettings m_settings;
    std::vector<Port> m_ports;     // index 0 is port 1
    SoundFiles m_sounds;
    std::uint64_t m_lastCallId = 0;   // the id of the last call offered, on any port
    // The lines of this start: m_localLines, or one made by a registered factory.
    std::shared_ptr<LineBackend> m_lines;
    std::shared_ptr<PromptSet> m_prompts;
    PortMonitor m_monitor;         // board thread only
    const std::uint64_t m_serial;  // this board among all the process made, for the threads' failures
    std::mutex m_detailsMutex;     // taken alone or after m_mutex, never before it
    std::map<std::int16_t, QString> m_boardDetails;  // per code, the detail of the board's last failure
};
