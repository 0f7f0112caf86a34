#include "EventPump.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>

namespace {
constexpr int kBatch = 32;
constexpr qint64 kBudgetNs = 10'000'000;
} // namespace

void EventPump::post(Event event)
{
    bool schedule = false;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(event));
        schedule = !m_scheduled;
        m_scheduled = true;
    }
    if (schedule)
        QMetaObject::invokeMethod(this, &EventPump::drain, Qt::QueuedConnection);
}

void EventPump::drain()
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        Event batch[kBatch];
        int n = 0;
        {
            std::lock_guard lock(m_mutex);
            while (n < kBatch && !m_queue.empty()) {
                batch[n++] = std::move(m_queue.front());
                m_queue.pop_front();
            }
            if (n == 0) {
                m_scheduled = false;
                return;
            }
        }
        for (int i = 0; i < n; ++i) {
            switch (batch[i].kind) {
            case Event::Ring: emit ring(batch[i].port); break;
            case Event::PortValue: emit portValue(batch[i].port, batch[i].value); break;
            case Event::Call: emit callEvent(batch[i].call); break;
            }
        }
        if (clock.nsecsElapsed() > kBudgetNs) {
            // Let the loop handle input and painting before the rest.
            QTimer::singleShot(0, this, &EventPump::drain);
            return;
        }
    }
}
