#pragma once

#include "CallEvent.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

// Carries the board's events from any thread to the thread this object lives in, in the
// order they were raised. It hands them over in short batches so that a flood of events
// never holds the receiving event loop for long.
class EventPump : public QObject
{
    Q_OBJECT
public:
    struct Event {
        enum Kind : std::uint8_t { Ring, PortValue, Call } kind;
        std::int16_t port;
        std::int16_t value;
        CallEvent call;   // of a Call
    };

    using QObject::QObject;

    void post(Event event);  // any thread

signals:
    void ring(qint16 port);
    void portValue(qint16 port, qint16 value);
    void callEvent(const CallEvent &event);

private:
    void drain();

    std::mutex m_mutex;
    std::deque<Event> m_queue;
    bool m_scheduled = false;
};
