#pragma once

#include "LineBackend.h"

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// The [sip] section of board.ini: where the board's SIP lines listen, who may call them, the
// RTP ports their calls use, and how long a call waits.
struct SipSettings {
    QHostAddress listenAddress{QHostAddress::LocalHost};
    quint16 listenPort = 5060;          // 0: any free port
    QList<QPair<QHostAddress, int>> allow{{QHostAddress(QStringLiteral("127.0.0.0")), 8},
                                          {QHostAddress::LocalHostIPv6, 128}};
    quint16 rtpPortMin = 20000;
    quint16 rtpPortMax = 29999;
    int rtpTimeoutSeconds = 30;         // 0: never
    int maxRings = 0;                   // 0: the board waits for the operator
    int ringTimeoutSeconds = 60;        // an unanswered call ends (480) after this; 0: never
    bool rtpLatching = false;           // take the first source of valid RTP (callers behind NAT)
    int jitterBufferMs = 60;            // how far behind the caller's newest packet its audio plays
    int minSessionSeconds = 90;         // the shortest session timer taken (Min-SE, RFC 4028)
    int retryAfterSeconds = 5;          // in a 503 when no port is free or the board finishes

    // Whether an address may call: in one of the allowed networks (an IPv4 address mapped
    // into IPv6 counts as the IPv4 address).
    bool allows(const QHostAddress &address) const;
    // "127.0.0.1:5060", "[::1]:5060".
    QString listenText() const;
    // Whether listen names every address (0.0.0.0, or [::] for both families).
    bool listensEverywhere() const;

    // The section's keys over the defaults. Nothing, with the reason naming the line and the
    // key, for an unknown key or a value of the wrong form.
    static std::optional<SipSettings> parse(const QList<LineSetting> &section, QString *error);
};
