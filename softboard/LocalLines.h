#pragma once

#include "LineBackend.h"

// The board's own line side: callers simulated by whoever holds it (the tests, tools). It has
// no far end, so what the board tells it goes nowhere, and it carries only what plays. It
// has no settings. Safe to call from any thread.
class LocalLines : public LineBackend
{
public:
    explicit LocalLines(LineEvents &board) : m_board(board) {}

    // A call arrives on an on-hook port: it rings until answered or the caller gives up,
    // after maxRings rings when maxRings > 0.
    bool offerCall(std::int16_t port, int maxRings = 0) { return m_board.offerCall(port, maxRings); }
    bool abandonCall(std::int16_t port) { return m_board.abandonCall(port); }
    bool pressKey(std::int16_t port, char key) { return m_board.pressKey(port, key); }
    bool farEndHangUp(std::int16_t port) { return m_board.farEndHangUp(port); }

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
    bool open(LineEvents &, int, QString *) override { return true; }
    void close() override {}
    void answer(std::int16_t) override {}
    void hangUp(std::int16_t) override {}
    bool carriesSilence() const override { return false; }
    void sendFrame(std::int16_t, const std::int16_t *, int) override {}

private:
    LineEvents &m_board;
};
