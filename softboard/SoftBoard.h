#pragma once

#include "BoardSettings.h"
#include "CaptureSink.h"
#include "EventPump.h"
#include "Fala.h"
#include "LineBackend.h"
#include "LineClock.h"
#include "LocalLines.h"
#include "PortLine.h"
#include "PortPlayer.h"
#include "ReturnCodes.h"
#include "TelephonyControl.h"

#include <QThread>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class PromptSet;
class QAudioSink;
class QIODevice;

// The software board: the console's default telephony control. Its ports meet their calls
// through a line backend chosen by board.ini at every start: its own local line side, or
// another registered with addLineBackend.
class SoftBoard : public TelephonyControl, private LineEvents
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

    // The board's own line side, whatever backend board.ini chose.
    LocalLines &lineSide() { return m_localLines; }
    // The lines of the current start; null while the library is not started.
    std::shared_ptr<LineBackend> lines() const;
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
    // The capture file of the port's current or last call; empty when it had none.
    QString capturePath(std::int16_t port) const;
    // Returns once every capture so far is on disk.
    void flushCaptures() { m_captures.drain(); }
    // Audio frames the port has carried since the library started.
    std::int64_t framesPlayed(std::int16_t port) const;

private:
    struct Port {
        PortLine line;
        PortPlayer player;
    };

    // LineEvents: what the lines tell the board.
    std::uint64_t offerCall(std::int16_t port, int maxRings) override;
    bool portFree(std::int16_t port) const override;
    bool abandonCall(std::int16_t port, std::uint64_t call) override;
    bool pressKey(std::int16_t port, std::uint64_t call, char key) override;
    bool farEndHangUp(std::int16_t port, std::uint64_t call) override;

    // Checks started and port; the caller holds m_mutex.
    std::int16_t checkPort(std::int16_t port) const;
    // Also checks that the port is off hook.
    std::int16_t checkOffHook(std::int16_t port) const;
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

    // Turns a value into its prompts. Called without m_mutex: it may load prompts from disk.
    std::int16_t utterance(const Fala::Resultado &fala, std::int32_t pauseMs, Utterance *out);
    // call names the interface call and its value for the board's log.
    std::int16_t speak(std::int16_t port, const Fala::Resultado &fala, const QString &stopKeys, std::int32_t pauseMs,
                       const QString &call);
    // Replaces what the port plays; the caller holds m_mutex. what names it in the log.
    void startPlayback(std::int16_t n, const Utterance &sound, const QString &stopKeys, const QString &what);
    // The frames every port owes at now, on the line clock.
    void audioTick(std::int64_t now);
    void kickAudio();
    // On the board thread: plays the monitored port on the sound device, when there is one.
    void monitor(const QByteArray &frames);
    void openMonitor(int port);
    void closeMonitor();

    Cadence m_cadence;
    CaptureSink m_captures;        // before the ports, whose captures it writes
    LocalLines m_localLines{*this};
    std::map<QString, LineBackendFactory> m_lineBackends;
    QString m_defaultLineBackend = QStringLiteral("local");
    EventPump m_pump;
    QThread m_thread;
    QObject *m_worker = nullptr;   // lives on m_thread; parent of the ring timers
    std::unique_ptr<LineClock> m_lineClock;

    std::mutex m_lifecycleMutex;   // held by a start or finish, taken before m_mutex
    mutable std::mutex m_mutex;
    bool m_started = false;
    QString m_libraryPath;
    QString m_shippedLibraryPath;   // the data folder installed with the program
    QString m_stockSigsPath;
    BoardSettings m_settings;
    std::vector<Port> m_ports;     // index 0 is port 1
    std::uint64_t m_lastCallId = 0;   // the id of the last call offered, on any port
    // The lines of this start: m_localLines, or one made by a registered factory.
    std::shared_ptr<LineBackend> m_lines;
    std::shared_ptr<PromptSet> m_prompts;
    // Board thread only.
    std::unique_ptr<QAudioSink> m_monitor;
    QIODevice *m_monitorOut = nullptr;
    int m_monitorPort = 0;
    const std::uint64_t m_serial;  // this board among all the process made, for the threads' failures
    std::mutex m_detailsMutex;     // taken alone or after m_mutex, never before it
    std::map<std::int16_t, QString> m_boardDetails;  // per code, the detail of the board's last failure
};
