#pragma once

#include <QString>

#include <atomic>
#include <cstdint>

// What systemd hears from a Type=notify service (sd_notify(3)): that it is ready, what it is
// doing, that it reloads or stops, and that its beat goes on. Without NOTIFY_SOCKET in the
// environment every call does nothing.
class SystemdNotify
{
public:
    SystemdNotify();

    void ready(const QString &status);
    void status(const QString &status);
    void reloading();
    void stopping(const QString &status);
    // On the line clock's thread after each beat: WATCHDOG=1 at half of WatchdogSec, so that
    // a beat that stops has the service restarted. Nothing without WatchdogSec.
    void beat();
    // Half of WatchdogSec, in microseconds; 0 without it.
    std::uint64_t watchdogIntervalUs() const { return m_intervalUs; }

private:
    void send(const QString &state);

    std::uint64_t m_intervalUs = 0;
    std::atomic<std::uint64_t> m_lastUs{0};
};
