#pragma once

#include "LineBackend.h"
#include "SipSettings.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

// The board's ports as SIP lines, the way a gateway presents FXO lines: an INVITE to
// sip:N@... rings port N, any other user part the first idle port. A call answered by the
// board carries the port's audio as G.711 RTP, one 20 ms packet per frame; the caller's keys
// come by RFC 4733 events, SIP INFO or in band. Its libre objects live on a thread of its own.
class SipLines : public LineBackend
{
public:
    SipLines();
    ~SipLines() override;

    bool configure(const QList<LineSetting> &settings, QString *error) override;
    bool open(LineEvents &board, int ports, QString *error) override;
    void close() override;
    void answer(std::int16_t port) override;
    void hangUp(std::int16_t port) override;
    bool carriesSilence() const override { return true; }
    void sendFrame(std::int16_t port, const std::int16_t *samples, int count) override;

    // Where the lines listen once open ("127.0.0.1:5060"): the port bound, when the
    // settings asked for any (port 0).
    QString localAddress() const;

private:
    struct Loop;   // on the SIP thread: every libre object
    std::unique_ptr<Loop> m_loop;
    SipSettings m_settings;

    // Frames the board carried, per port, until the SIP thread sends them. The lock also
    // keeps what the board hands over from meeting a close.
    std::mutex m_framesMutex;
    bool m_open = false;
    std::vector<std::vector<std::int16_t>> m_frames;
    std::vector<std::vector<std::int16_t>> m_sending;   // the SIP thread's, swapped with m_frames
    bool m_framesPosted = false;
};
