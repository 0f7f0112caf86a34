/*
 * Sends the service's state to systemd as sd_notify messages: state changes go out at once through
 * send(), while beat() sends at most one keep-alive per interval, which the constructor reads.
 */
#include "SystemdNotify.h"

#include <systemd/sd-daemon.h>

#include <ctime>

namespace {

std::uint64_t monotonicUs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::uint64_t(t.tv_sec) * 1'000'000 + std::uint64_t(t.tv_nsec) / 1000;
}

} // namespace

SystemdNotify::SystemdNotify()
{
    std::uint64_t usec = 0;
    // With WatchdogSec=30 systemd gives 30,000,000 and the interval is 15 s, which leaves room for
    // a late beat.
    if (sd_watchdog_enabled(0, &usec) > 0)
        m_intervalUs = usec / 2;
}

void SystemdNotify::send(const QString &state)
{
    sd_notify(0, state.toUtf8().constData());
}

void SystemdNotify::ready(const QString &status) { send(QStringLiteral("READY=1\nSTATUS=") + status); }

void SystemdNotify::status(const QString &status) { send(QStringLiteral("STATUS=") + status); }

void SystemdNotify::reloading()
{
    // Type=notify-reload needs the monotonic time beside RELOADING=1, in microseconds.
    send(QStringLiteral("RELOADING=1\nMONOTONIC_USEC=%1").arg(monotonicUs()));
}

void SystemdNotify::stopping(const QString &status) { send(QStringLiteral("STOPPING=1\nSTATUS=") + status); }

void SystemdNotify::beat()
{
    if (!m_intervalUs)
        return;
    const std::uint64_t now = monotonicUs();
    if (now - m_lastUs.load(std::memory_order_relaxed) < m_intervalUs)
        return;
    m_lastUs.store(now, std::memory_order_relaxed);
    sd_notify(0, "WATCHDOG=1");
}
