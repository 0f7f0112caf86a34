#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// The board and its lines meet here and nowhere else. A line backend brings calls to the
// board's ports and carries what the ports play to the far end; the board answers, hangs up
// and plays. Neither side knows how the other is built.

// What a line backend tells the board. Safe from any thread; every call returns at once.
class LineEvents
{
public:
    virtual ~LineEvents() = default;

    // A call arrives on an on-hook port: the port rings (1 s on, 4 s off) until it is
    // answered or the caller gives up, and the board gives up itself after maxRings rings
    // when maxRings > 0. False when the port cannot take it: the library is not started,
    // the board has no such port, or the port is not on hook.
    virtual bool offerCall(std::int16_t port, int maxRings) = 0;
    // The caller gives up before the call is answered.
    virtual bool abandonCall(std::int16_t port) = 0;
    // The far end presses a DTMF key ('0'..'9', '*', '#', 'A'..'D') while the port is off hook.
    virtual bool pressKey(std::int16_t port, char key) = 0;
    // The far end hangs up while the port is off hook; the port stays off hook.
    virtual bool farEndHangUp(std::int16_t port) = 0;
};

// What the board tells its lines. The board may call these while it holds its own lock: a
// backend never waits in them, and never calls LineEvents while holding a lock they take.
class LineBackend
{
public:
    virtual ~LineBackend() = default;

    // At each start of the library, for ports 1..ports. False, with the reason, when the
    // lines cannot be opened; the start then fails.
    virtual bool open(LineEvents &board, int ports, QString *error) = 0;
    // At the finish of the library: every call ends.
    virtual void close() = 0;
    // The operator took the call ringing on the port.
    virtual void answer(std::int16_t port) = 0;
    // The port went back on hook, or the board stopped ringing it.
    virtual void hangUp(std::int16_t port) = 0;
    // One 20 ms frame the port carries, on the board's line clock.
    virtual void sendFrame(std::int16_t port, const std::int16_t *samples, int count) = 0;
};

using LineBackendFactory = std::function<std::unique_ptr<LineBackend>()>;
