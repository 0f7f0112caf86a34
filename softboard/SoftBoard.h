#pragma once

#include "BoardCounters.h"
#include "BoardSettings.h"
#include "CallEvent.h"
#include "DigitCollector.h"
#include "Recorder.h"
#include "LineBackend.h"
#include "LineState.h"
#include "TelephonyControl.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class LocalLines;
class QThread;

// The software board: the console's default telephony control. Its ports meet their calls
// through a line backend chosen by board.ini at every start: its own local line side, or
// another registered with addLineBackend. How it works lies behind it, in SoftBoardImpl.h.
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

    // Raises the process's open-file limit to the most the system allows it: each call in
    // progress holds its captures open (and, on SIP lines, its sockets), past the customary
    // 1024. The board never changes the process by itself; a program that embeds it calls
    // this once in main, before the first start. False when the system refuses.
    static bool raiseDescriptorLimit();

    // Makes a line backend available to board.ini's [lines] backend under the name; with
    // asDefault, it is the one used when board.ini names none. Call before the first start.
    void addLineBackend(const QString &name, LineBackendFactory make, bool asDefault = false);
    // Before a finish that should lose no call: the lines take no new call from now on (a
    // SIP proxy routes them to another board), the calls in progress go on. Until the next start.
    void drain();
    // True when no port rings or is off hook.
    bool idle() const;

    // The board.ini a start would read now, checked as a start checks it (the board's own keys
    // and every line backend's section), changing nothing. Nothing, with the reason naming the
    // file, the line and the key, when it is not valid; the board's own text of code 5 for it.
    std::optional<BoardSettings> readSettings(QString *error) const;
    // While the library runs: takes settings that readSettings gave, without ending a call.
    // The lines take theirs (LineBackend::reconfigure); the captures' folder and length, the
    // pauses of speech, the log's file and level change for what comes next; the prompts are
    // read again from disk. What cannot change while started (the ports, the backend, the
    // monitor, where the lines listen) keeps its value and is named in kept. False, changing
    // nothing, with the reason.
    bool reload(const BoardSettings &settings, QStringList *kept, QString *error);
    // The settings in force: those of the last start or reload.
    BoardSettings settings() const;
    // What the board counts of its calls and ports, read without a lock.
    const BoardCounters &counters() const;
    struct CaptureCounts {
        std::int64_t created = 0;   // capture files made
        std::int64_t stopped = 0;   // captures that stopped before their call ended (a full disk)
    };
    CaptureCounts captureCounts() const;
    // Called with each call's Ended event as the call ends (its whole record), on the thread
    // that ended it and under the board's lock, whether or not anyone listens to callEvent:
    // for a record of every call that costs no event of the others. Hand it over, never wait.
    void setCallEndWatch(std::function<void(const CallEvent &)> watch);
    // Called on the line clock's thread after each beat: what a watchdog hears, so that a beat
    // that stops stops it too. Short, and never waits; empty for none.
    void setBeatWatch(std::function<void()> watch);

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

    // Beyond the console's interface: what a program that drives calls uses. The same return
    // codes, GetReturnText reasons and port rules as the rest; an operation that goes on after
    // it returns reports its end once as a CallEvent, also when the call ends under it.

    // One item of what a port plays: a sound file (kind "file", value its path) or a value
    // spoken as one of the kinds of Fala::tipos() (format: a date's).
    struct PlayItem {
        QString kind;
        QString value;
        QString format;
    };
    // Plays the items one after the other on the off-hook port, in place of what it plays;
    // a key of stopKeys stops them. Ends with a Played event.
    std::int16_t PlayItems(std::int16_t port, const QList<PlayItem> &items, const QString &stopKeys);
    std::int16_t SayValue(std::int16_t port, const QString &kind, const QString &value, const QString &format,
                          const QString &stopKeys);
    // Stops what the port plays, the digits it collects and what it records.
    std::int16_t StopPort(std::int16_t port);
    // Collects the far end's keys (DigitCollector), playing prompt first, which the first key
    // cuts short; with flush, keys pressed before are dropped, otherwise they count first.
    // Ends with a Collected event.
    struct CollectOptions {
        DigitCollector::Options digits;
        QList<PlayItem> prompt;
        QList<PlayItem> invalidPrompt;   // before each further try
        bool flush = false;
    };
    std::int16_t CollectDigits(std::int16_t port, const CollectOptions &options);
    // Records what the far end says to a WAV file of 8 kHz, 16 bits (Recorder), never replacing
    // one: options.path, or <name>-2.wav beside it when that is taken; with no path, a file
    // beside the call's captures. path receives the file's name. Ends with a Recorded event.
    std::int16_t RecordAudio(std::int16_t port, const Recorder::Options &options, QString *path);
    // Takes the on-hook port off hook and calls to (a SIP URI, for SIP lines), giving up after
    // timeoutSeconds without an answer. call receives the call's id. Its progress comes as
    // Dialing, Ringing, Answered or Failed events; answered, it is a call as any other.
    std::int16_t MakeCall(std::int16_t port, const QString &to, int timeoutSeconds, std::uint64_t *call);
    struct PortStatus {
        std::int16_t port = 0;
        LineState state = LineState::OnHook;
        std::uint64_t call = 0;
        bool outgoing = false;
        bool connected = false;   // the far end is on the line
        bool playing = false, collecting = false, recording = false;
        CallParties parties;
    };
    // Every port's, while the library is started; none otherwise.
    std::vector<PortStatus> GetPortStatus() const;
    // One port's; a port on hook with no call when the board has no such port or is not started.
    PortStatus GetPortStatus(std::int16_t port) const;

    // What the tests and tools look at.

    // The board's own line side (LocalLines.h), whatever backend board.ini chose.
    LocalLines &lineSide();
    // The lines of the current start; null while the library is not started.
    std::shared_ptr<LineBackend> lines() const;
    LineState lineState(std::int16_t port) const;
    int portCount() const;
    QString libraryPath() const;
    QString stockSigsPath() const;
    // Raises a port report from whatever thread calls it, as the line side does.
    void raisePortValue(std::int16_t port, std::int16_t value);
    // The board's own thread, on which it rings and plays.
    QThread *boardThread();
    // True while the port is playing what it was last given.
    bool isPlaying(std::int16_t port) const;
    // The capture file of the port's current or last call; empty when it had none.
    QString capturePath(std::int16_t port) const;
    // Returns once every capture so far is on disk.
    void flushCaptures();
    // Audio frames the port has carried since the library started.
    std::int64_t framesPlayed(std::int16_t port) const;

    // Hands every call event to listener as it happens, in order, on the board's own threads
    // and with the board's lock held: a listener only hands it on (to a thread of its own) and
    // never calls the board. For a program that serves the events elsewhere than this object's
    // thread, without a hop through it. The number it returns stops it.
    using CallEventListener = std::function<void(const CallEvent &)>;
    int listenToCallEvents(CallEventListener listener);
    void stopListening(int listener);

signals:
    // Everything that happens on the calls, for a program that drives them (the console needs
    // only OnRing and OnPortValue); on this object's thread, each call's events in order.
    void callEvent(const CallEvent &event);

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
