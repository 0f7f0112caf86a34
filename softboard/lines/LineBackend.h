#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

// The board and its lines meet here and nowhere else. A line backend brings calls to the
// board's ports and carries what the ports play to the far end; the board answers, hangs up
// and plays. Neither side knows how the other is built.
//
// Each call offered to a port gets an id from the board, and every request that crosses
// between the two sides names the call it is meant for: the two sides run on threads of
// their own, so a request may arrive after its call ended and another took the port, and it
// must then be ignored rather than land on the new call.

// Who is on a call, as its line knows them: given with an incoming call's offer.
struct CallParties {
    QString from, to;      // the far end's and our own address, as the signalling names them
    QString lineCallId;    // the line's own name for the call (a SIP Call-ID)
    QString peer;          // where the far end's signalling came from ("127.0.0.1:5070")
};

// How a key reached the line.
enum class KeySource : std::uint8_t { Local, Rfc4733, Info, InBand };

// What the line carried of a call, when it ends.
struct CallFigures {
    QString codec;                    // "PCMU"; empty when no audio was agreed
    bool encrypted = false;           // SRTP
    std::int64_t packetsSent = 0, bytesSent = 0;
    std::int64_t packetsReceived = 0, bytesReceived = 0, lost = 0;
    double jitterMs = 0;              // RFC 3550, of what was received
    double worstIntervalMs = 0;       // the longest wait between two packets received
};

// How a call ended, as its line tells it.
struct CallEnd {
    // The far end hung up or gave up; the board did; or the line found the far end gone
    // (no audio, a session never refreshed, an answer never acknowledged).
    enum class By : std::uint8_t { FarEnd, Board, Line };
    By by = By::FarEnd;
    int code = 0;                     // the signalling's status that ended it (487, 480, 408); 0: none
    QString reason;                   // for people, in Portuguese ("o chamador desligou (BYE)")
    CallFigures figures;
};

// What a line backend tells the board. Safe from any thread; every call returns at once.
class LineEvents
{
public:
    virtual ~LineEvents() = default;

    // A call arrives on an on-hook port: the port rings (1 s on, 4 s off) until it is
    // answered or the caller gives up, and the board gives up itself after maxRings rings
    // when maxRings > 0. Returns the call's id, never 0; 0 when the port cannot take it: the
    // library is not started, the board has no such port, or the port is not on hook.
    virtual std::uint64_t offerCall(std::int16_t port, int maxRings, const CallParties &parties = {}) = 0;
    // Whether a call offered to the port now would ring. Nothing changes; a line may ask
    // before it spends anything on a call, and must still be ready for offerCall to refuse.
    virtual bool portFree(std::int16_t port) const = 0;
    // The caller gives up before the call is answered. False when the call was not ringing.
    virtual bool abandonCall(std::int16_t port, std::uint64_t call, const CallEnd &end = {}) = 0;
    // The far end presses a DTMF key ('0'..'9', '*', '#', 'A'..'D') while the call is on the
    // off-hook port.
    virtual bool pressKey(std::int16_t port, std::uint64_t call, char key, KeySource source = KeySource::Local) = 0;
    // The far end hangs up while the call is on the off-hook port: what the port plays
    // stops, and the port stays off hook until the board hangs up.
    virtual bool farEndHangUp(std::int16_t port, std::uint64_t call, const CallEnd &end = {}) = 0;

    // Of a call the board placed (LineBackend::dial): the far end rings; it answered, and the
    // port carries it from now on as any answered call (parties: who it reached, as the
    // signalling names them); or it was not answered, and the port goes back on hook.
    virtual void callRinging(std::int16_t port, std::uint64_t call) = 0;
    virtual bool callAnswered(std::int16_t port, std::uint64_t call, const CallParties &parties) = 0;
    virtual void callFailed(std::int16_t port, std::uint64_t call, const CallEnd &end) = 0;
};

// One line of a backend's own section of board.ini ([sip] for the backend named "sip").
struct LineSetting {
    QString key;     // lower case
    QString value;   // trimmed
    int line = 0;    // in board.ini
    QString folder;  // what a relative path in the value is taken from
};

// What the board tells its lines. The board may call these while it holds its own lock, but
// for configure, open and close: a backend never waits in them for its own thread, and never
// calls LineEvents while holding a lock they take.
class LineBackend
{
public:
    virtual ~LineBackend() = default;

    // Takes the backend's own section of board.ini, before it is opened. False, with the
    // reason naming the line and the key, for a key it does not know or a value it refuses.
    virtual bool configure(const QList<LineSetting> &settings, QString *error) = 0;
    // Takes the section again while the lines are open, for what comes from now on, without
    // ending a call: what can change so changes; each key that cannot (where the lines listen,
    // say) keeps its value and is named in kept ("[sip] listen"). False, changing nothing,
    // with the reason naming the line and the key, for a section configure would refuse.
    virtual bool reconfigure(const QList<LineSetting> &settings, QStringList *kept, QString *error) = 0;
    // At each start of the library, for ports 1..ports. False, with the reason, when the
    // lines cannot be opened; the start then fails.
    virtual bool open(LineEvents &board, int ports, QString *error) = 0;
    // At the finish of the library: every call ends.
    virtual void close() = 0;
    // The operator took the port off hook: the call ringing on it, or, when none rang, a
    // call of the board's own with no far end.
    virtual void answer(std::int16_t port, std::uint64_t call) = 0;
    // The port went back on hook, or the board stopped ringing it.
    virtual void hangUp(std::int16_t port, std::uint64_t call) = 0;
    // The board took the port off hook to call to, as the call: the line places it, and says
    // how it goes (LineEvents::callRinging, callAnswered, callFailed), giving up after
    // timeoutSeconds without an answer. False, with the reason, when it cannot: the line
    // places no calls, or to is no address it can call.
    virtual bool dial(std::int16_t port, std::uint64_t call, const QString &to, int timeoutSeconds, QString *why)
    {
        (void)port;
        (void)call;
        (void)to;
        (void)timeoutSeconds;
        *why = QStringLiteral("estas linhas não fazem chamadas");
        return false;
    }
    // What the line has carried of the call so far; nothing for a call it does not carry.
    virtual CallFigures figures(std::int16_t port, std::uint64_t call) const
    {
        (void)port;
        (void)call;
        return {};
    }
    // The board is about to finish: from now on the lines take no new call, and say so to
    // whoever routes calls to them (a SIP proxy then tries another board); the calls in
    // progress go on. Until the next open.
    virtual void drain() {}
    // True when the far end hears a call from its answer to its end, so the board carries
    // silence while the port plays nothing; false when only what plays is carried.
    virtual bool carriesSilence() const = 0;
    // One 20 ms frame a port carries to its call, on the board's line clock.
    struct Frame {
        std::int16_t port;
        std::uint64_t call;
        const std::int16_t *samples;   // LineFrameSamples of them
        std::int16_t *heard;           // room for as many
        bool heardSet;                 // set by the line
    };
    // The frames of one beat, every port's at once. Once the far end of a frame's call has
    // sent audio, heard receives what it sent for the same 20 ms (silence where nothing came,
    // or while it holds the call) and heardSet is true; false while it has sent nothing.
    virtual void carryFrames(Frame *frames, int count) = 0;
};

using LineBackendFactory = std::function<std::unique_ptr<LineBackend>()>;

// A line's audio: 8 kHz, 16-bit, in frames of 20 ms.
constexpr int LineRate = 8000;
constexpr int LineFrameSamples = LineRate / 50;
