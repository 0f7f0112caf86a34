#pragma once

#include "LineBackend.h"

#include <map>
#include <mutex>

// The board's own line side: callers simulated by whoever holds it (the tests, tools). It has
// no far end, so what the board tells it goes nowhere, and it carries only what plays. It
// has no settings. Safe to call from any thread. Each port's events go to the call last
// offered on it.
class LocalLines : public LineBackend
{
public:
    explicit LocalLines(LineEvents &board) : m_board(board) {}

    // A call arrives on an on-hook port: it rings until answered or the caller gives up,
    // after maxRings rings when maxRings > 0.
    bool offerCall(std::int16_t port, int maxRings = 0, const CallParties &parties = {})
    {
        const std::uint64_t call = m_board.offerCall(port, maxRings, parties);
        if (call) {
            std::lock_guard lock(m_mutex);
            m_calls[port] = call;
        }
        return call != 0;
    }
    bool abandonCall(std::int16_t port) { return m_board.abandonCall(port, callOf(port)); }
    bool pressKey(std::int16_t port, char key) { return m_board.pressKey(port, callOf(port), key); }
    bool farEndHangUp(std::int16_t port) { return m_board.farEndHangUp(port, callOf(port)); }
    // The calls the board placed: where each port called, and what its far end does.
    QString dialed(std::int16_t port)
    {
        std::lock_guard lock(m_mutex);
        return m_dialed[port];
    }
    void ringDialed(std::int16_t port) { m_board.callRinging(port, callOf(port)); }
    bool answerDialed(std::int16_t port)
    {
        return m_board.callAnswered(port, callOf(port), {{}, dialed(port), {}, {}});
    }
    void failDialed(std::int16_t port, int code, const QString &reason)
    {
        m_board.callFailed(port, callOf(port), {CallEnd::By::FarEnd, code, reason, {}});
    }

    bool configure(const QList<LineSetting> &settings, QString *error) override
    {
        if (settings.isEmpty())
            return true;
        if (error)
            *error = QStringLiteral("linha %1: chave desconhecida \"%2\" em [local]")
                         .arg(settings.first().line)
                         .arg(settings.first().key);
        return false;
    }
    bool reconfigure(const QList<LineSetting> &settings, QStringList *, QString *error) override
    {
        return configure(settings, error);
    }
    bool open(LineEvents &, int, QString *) override { return true; }
    void close() override {}
    // A port taken off hook with no call ringing carries a call of its own: its keys and
    // hang-up are those the line side simulates from then on.
    void answer(std::int16_t port, std::uint64_t call) override
    {
        std::lock_guard lock(m_mutex);
        m_calls[port] = call;
    }
    void hangUp(std::int16_t, std::uint64_t) override {}
    bool dial(std::int16_t port, std::uint64_t call, const QString &to, int, QString *why) override
    {
        if (to.trimmed().isEmpty()) {
            *why = QStringLiteral("destino vazio");
            return false;
        }
        std::lock_guard lock(m_mutex);
        m_calls[port] = call;
        m_dialed[port] = to;
        return true;
    }
    bool carriesSilence() const override { return false; }
    void carryFrames(Frame *frames, int count) override
    {
        for (int i = 0; i < count; ++i)
            frames[i].heardSet = false;
    }

private:
    std::uint64_t callOf(std::int16_t port)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_calls.find(port);
        return it != m_calls.end() ? it->second : 0;
    }

    LineEvents &m_board;
    std::mutex m_mutex;
    std::map<std::int16_t, std::uint64_t> m_calls;
    std::map<std::int16_t, QString> m_dialed;
};
