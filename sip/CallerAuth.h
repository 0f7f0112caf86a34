#pragma once

// Callers who must prove they know the lines' password: HTTP digest (RFC 2617, as SIP uses it
// in RFC 3261 22), MD5 with qop=auth. The nonces the lines hand out carry their time and are
// signed, so that one is taken only from here and only for a while; the count a caller puts
// with a nonce must grow, so that a request heard on the way cannot be sent again. For this
// folder's .cpp files; one thread at a time.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>

#include "Libre.h"

class CallerAuth
{
public:
    CallerAuth(const QString &realm, const QString &password, int nonceSeconds = 60);

    struct Verdict {
        bool accepted = false;
        QString user;          // the digest's username, when accepted
        QString why;           // why not, for the log
        QByteArray challenge;  // the WWW-Authenticate header of the 401, when not
    };
    Verdict check(const sip_msg *msg, std::int64_t nowNs);

private:
    QByteArray nonce(std::int64_t nowNs) const;
    bool fresh(const QByteArray &nonce, std::int64_t nowNs) const;
    QByteArray challenge(std::int64_t nowNs, bool stale) const;

    QByteArray m_realm;
    QByteArray m_password;
    std::int64_t m_lifeNs;
    QByteArray m_secret;
    // The highest count each nonce still valid came with.
    std::map<QByteArray, std::pair<std::uint32_t, std::int64_t>> m_counts;
};
