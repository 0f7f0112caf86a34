#pragma once

// Callers who must prove they know the lines' password: HTTP digest as SIP uses it (RFC 3261
// 22, RFC 7616, RFC 8760), with qop=auth, by SHA-256 or MD5 (and their -sess forms), each
// response checked with the algorithm it names. The nonces the lines hand out carry their
// time and are signed, so that one is taken only from here and only for a while; the count a
// caller puts with a nonce must grow, so that a request heard on the way cannot be sent
// again; and a wrong response spends its nonce, so that each guess costs a round trip.
// Wrong passwords are counted by source and by user: after each, the next try must wait a
// growing delay, and after too many in a row both are refused for a while. One thread at a
// time; no libre type, so that a fuzzer reaches it whole.
#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>

class CallerAuth
{
public:
    struct Limits {
        int nonceSeconds = 60;
        int failures = 10;              // wrong passwords in a row before the lockout
        int lockoutSeconds = 600;       // 0: none, the delay alone
        std::int64_t firstDelayNs = 500'000'000;   // after the first wrong password, doubling
        std::int64_t longestDelayNs = 8'000'000'000;
        std::size_t kept = 4096;        // sources, users and nonces remembered, each
        // The algorithms challenged with, in order of preference. MD5 alone by default: libre
        // 1.1.0's client (the board's own calls out, baresip 1.0.0) gives up at a SHA-256
        // challenge, or at a second one. A response by any algorithm known is taken.
        QList<QByteArray> algorithms{"MD5"};
    };
    CallerAuth(const QString &realm, const QString &password, Limits limits);
    CallerAuth(const QString &realm, const QString &password) : CallerAuth(realm, password, Limits{}) {}

    enum class Outcome {
        Accepted,
        Challenged,      // no credentials, or none that can be checked: 401 and a challenge
        WrongPassword,   // 401 and a new challenge; counted
        Stale,           // right, for a nonce that expired: 401 with stale=true
        TooSoon,         // 403 with Retry-After: the delay after a wrong password has not passed
        Locked,          // 403 with Retry-After: too many wrong passwords
    };
    struct Verdict {
        Outcome outcome = Outcome::Challenged;
        bool accepted() const { return outcome == Outcome::Accepted; }
        std::uint16_t code() const
        {
            return outcome == Outcome::Accepted ? 200 : outcome >= Outcome::TooSoon ? 403 : 401;
        }
        QString user;          // the digest's username, as given
        QString why;           // for the log
        QByteArray headers;    // of the refusal: the WWW-Authenticate challenges, or Retry-After
    };
    // A request's Authorization headers (none: no credentials) for its method and request URI,
    // from source at nowNs.
    Verdict check(const QByteArray &method, const QByteArray &requestUri, const QList<QByteArray> &authorizations,
                  const QString &source, std::int64_t nowNs);

    // An Authorization header's value, "Digest k=v, k="v"...": its parameters, names in
    // lower case, quoted values unquoted. Nothing when it is no digest or malformed.
    struct Digest {
        QByteArray username, realm, nonce, uri, response, algorithm, qop, nc, cnonce;
    };
    static std::optional<Digest> parse(const QByteArray &value);
    // The response a digest must carry for the password (empty for an algorithm unknown).
    static QByteArray expectedResponse(const Digest &d, const QByteArray &method, const QByteArray &password);

private:
    struct Failures {
        int inARow = 0;
        std::int64_t lastNs = 0, nextTryNs = 0, lockedUntilNs = 0;
    };
    struct NonceUse {
        std::uint32_t highestCount = 0;
        std::int64_t firstNs = 0, lastNs = 0;
        bool spent = false;
    };
    QByteArray nonce(std::int64_t nowNs) const;
    // 1: fresh, 0: expired but ours, -1: not ours.
    int judge(const QByteArray &nonce, std::int64_t nowNs) const;
    QByteArray challenge(std::int64_t nowNs, bool stale) const;
    void forget(std::int64_t nowNs);
    Failures &failuresOf(std::map<QString, Failures> &table, const QString &who, std::int64_t nowNs);
    void failed(const QString &source, const QString &user, std::int64_t nowNs, Verdict *v);

    QByteArray m_realm;
    QByteArray m_password;
    Limits m_limits;
    QByteArray m_secret;
    std::map<QByteArray, NonceUse> m_nonces;
    std::map<QString, Failures> m_bySource, m_byUser;
    std::int64_t m_lastForgetNs = 0;
};
