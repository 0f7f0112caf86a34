#pragma once

#include "LineBackend.h"

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// The [sip] section of board.ini: where the board's SIP lines listen and on which transports,
// who may call them, the registrar and proxy they use, TLS and SRTP, the RTP ports their
// calls use, and how long a call waits.
struct SipSettings {
    enum class Transport { Udp, Tcp, Tls };
    struct Listen {
        Transport transport = Transport::Udp;
        QHostAddress address{QHostAddress::LocalHost};
        quint16 port = 5060;   // 0: any free port
        // "127.0.0.1:5060 (UDP)", "[::1]:5061 (TLS)".
        QString text() const;
        // 0.0.0.0, or [::] for both families.
        bool everywhere() const;
    };
    enum class MediaEncryption { None, Optional, Required };

    QList<Listen> listen{Listen{}};
    QList<QPair<QHostAddress, int>> allow{{QHostAddress(QStringLiteral("127.0.0.0")), 8},
                                          {QHostAddress::LocalHostIPv6, 128}};
    quint16 rtpPortMin = 20000;
    quint16 rtpPortMax = 29999;
    int rtpTimeoutSeconds = 30;         // 0: never
    int maxRings = 0;                   // 0: the board waits for the operator
    int ringTimeoutSeconds = 60;        // an unanswered call ends (480) after this; 0: never
    bool rtpLatching = false;           // take the first source of valid RTP (callers behind NAT)
    bool nat = false;                   // a call's requests go to where its INVITE came from, whatever its Contact says
    bool natFix() const { return nat || rtpLatching; }
    int jitterBufferMs = 60;            // how far behind the caller's newest packet its audio plays
    int minSessionSeconds = 90;         // the shortest session timer taken (Min-SE, RFC 4028)
    int retryAfterSeconds = 5;          // in a 503 when no port is free or the board finishes

    // TCP and TLS connections from callers: at most these in all and from one address, and
    // closed when no complete request came within the timeout of the connection.
    int maxConnections = 1024;
    int maxConnectionsPerAddress = 32;
    int connectionTimeoutSeconds = 10;

    // Registration to a PBX, when registrar is set.
    QString registrar;                  // a SIP URI; empty: no registration
    QString user = QStringLiteral("softboard");   // of the board's address and Contact, and the digest user
    QString authUser;                   // the digest user when it differs; empty: user
    QString password;                   // from password or password_file; never logged
    QString domain;                     // of the board's address; empty: the registrar's host
    int expires = 300;
    int registerRetrySeconds =
        30; // the first delay after a failed registration, doubling; 10 times it for a refused password
    QString outboundProxy;              // a SIP URI every request of the lines goes through

    // TLS and SRTP.
    QString tlsCertificate, tlsKey;     // the board's own, PEM
    QString tlsCa;                      // what a registrar's or proxy's certificate must chain to; empty: the system's
    bool tlsVerify = true;
    bool tlsVerifyClients = false;      // ask who connects for a certificate, and check it against tlsCa
    MediaEncryption mediaEncryption = MediaEncryption::None;

    // Callers must authenticate (digest, RFC 3261 22) when set; never logged.
    QString callerPassword;
    QString callerRealm = QStringLiteral("fxo-console");
    QList<QByteArray> callerDigest{"MD5"};   // the algorithms challenged with, preferred first
    int callerAuthFailures = 10;        // wrong passwords in a row from a source or for a user before the lockout
    int callerAuthLockoutSeconds = 600; // 0: none

    // Whether an address may call: in one of the allowed networks (an IPv4 address mapped
    // into IPv6 counts as the IPv4 address).
    bool allows(const QHostAddress &address) const;
    // Every listen address, for the log: "127.0.0.1:5060 (UDP), 127.0.0.1:5061 (TLS)".
    QString listenText() const;
    bool listens(Transport transport) const;
    static const char *transportName(Transport transport);

    // The section's keys over the defaults. Nothing, with the reason naming the line and the
    // key, for an unknown key or a value of the wrong form.
    static std::optional<SipSettings> parse(const QList<LineSetting> &section, QString *error);
};
