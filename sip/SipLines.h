#pragma once

#include "LineBackend.h"
#include "SipCounters.h"
#include "SipSettings.h"

#include <QMap>
#include <QString>

#include <memory>
#include <mutex>
#include <vector>

class CallMedia;

// The board's ports as SIP lines, the way a gateway presents FXO lines: an INVITE to
// sip:N@... rings port N, any other user part the first idle port. A call answered by the
// board carries the port's audio as G.711 RTP; the caller's keys come by RFC 4733 events,
// SIP INFO or in band. Its libre objects live on a thread of their own; the calls' RTP is
// sent and read on the board's line clock.
class SipLines : public LineBackend
{
public:
    SipLines();
    ~SipLines() override;

    bool configure(const QList<LineSetting> &settings, QString *error) override;
    // Live: allow, the callers' password and realm, the registrar's password and digest user
    // (at the next REGISTER; at once while not registered), and what a call takes when it
    // comes (rings, timeouts, the jitter buffer, latching, SRTP, Retry-After, Min-SE). Every
    // other key keeps its value until the next open: where the lines listen, the RTP ports,
    // TLS, the registrar, the user and domain, the expiry and the outbound proxy.
    bool reconfigure(const QList<LineSetting> &settings, QStringList *kept, QString *error) override;
    bool open(LineEvents &board, int ports, QString *error) override;
    void close() override;
    void answer(std::int16_t port, std::uint64_t call) override;
    void hangUp(std::int16_t port, std::uint64_t call) override;
    bool dial(std::int16_t port, std::uint64_t call, const QString &to, int timeoutSeconds, QString *why) override;
    CallFigures figures(std::int16_t port, std::uint64_t call) const override;
    void drain() override;
    bool carriesSilence() const override { return true; }
    void carryFrames(Frame *frames, int count) override;

    // Where the lines listen once open ("127.0.0.1:5060"): the port bound, when the
    // settings asked for any (port 0); the first address, when they listen on several; UDP
    // when they listen on it, else the first transport.
    QString localAddress() const;
    QString localAddress(SipSettings::Transport transport) const;
    // What the lines counted since they were made, read without a lock.
    const SipCounters &counters() const { return m_counters; }

private:
    // The URI a call to "to" goes to: to itself, or a number at the registrar's domain. Empty,
    // with the reason, when it is neither.
    QString dialTarget(const QString &to, QString *why) const;

    struct Loop;   // on the SIP thread: every libre object
    std::unique_ptr<Loop> m_loop;
    SipSettings m_settings;
    QMap<QString, QString> m_section;   // the keys in force, as written
    SipCounters m_counters;

    // The audio of each port's answered call, for the board's line clock: set and cleared on
    // the SIP thread, read on the clock's.
    struct Carried {
        std::uint64_t call = 0;
        std::shared_ptr<CallMedia> media;
    };
    mutable std::mutex m_carriedMutex;
    bool m_open = false;
    std::vector<Carried> m_carried;   // index 0 is port 1
    void carry(std::int16_t port, std::uint64_t call, std::shared_ptr<CallMedia> media);
};
