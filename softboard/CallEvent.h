#pragma once

#include "LineBackend.h"

#include <QMetaType>
#include <QString>

#include <cstdint>

// What happens on the board's calls, for a program that drives them: more than the console's
// OnRing and OnPortValue, each with its port, the call's id and when it happened. The events of
// one call come in the order they happened, and each operation on a call reports its end once,
// also when the call ends under it.
struct CallEvent {
    enum class Kind : std::uint8_t {
        Ring,        // a call is offered to the port: parties
        Answered,    // the far end is on the line: an incoming call taken off hook, a call out answered
        Key,         // the far end pressed key, which came by keySource
        Value,       // a report of OnPortValue: value
        Played,      // what the port played ended: reason done, key, stopped, replaced or hangup
        Collected,   // digits, valid, reason max, terminator, timeout, hangup or stopped
        Recorded,    // path, seconds, reason silence, key, max, hangup or stopped
        Dialing,     // the port calls out: parties.to
        Ringing,     // the far end of a call out rings
        Failed,      // a call out that was not answered: end; the port is on hook again
        Ended,       // the call is over: end, and the rest of its record below
    };
    Kind kind = Kind::Value;
    std::int16_t port = 0;
    std::uint64_t call = 0;       // the id the board gave the call; 0 for a port with none
    qint64 timeUs = 0;            // when, in microseconds since the epoch

    CallParties parties;          // Ring, Dialing, Ended
    bool outgoing = false;        // the board placed the call
    char key = 0;                 // Key
    KeySource keySource = KeySource::Local;
    int value = 0;                // Value
    QString reason;               // Played, Collected, Recorded
    QString digits;               // Collected
    bool valid = true;            // Collected: the digits have the length and the form asked for
    QString path;                 // Recorded
    double seconds = 0;           // Recorded
    CallEnd end;                  // Failed, Ended

    // Ended: the rest of the call's record.
    qint64 offeredUs = 0, answeredUs = 0;   // 0: never
    QString keys;                 // every key the far end pressed, in order
    QString sentCapture, receivedCapture;
};
Q_DECLARE_METATYPE(CallEvent)

// The names programs read: "ring", "answered", ...
const char *callEventName(CallEvent::Kind kind);
const char *keySourceName(KeySource source);    // "rfc4733", "info", "inband", "local"
const char *callEndName(CallEnd::By by);        // "far_end", "board", "line"
