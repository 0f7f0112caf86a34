/*
 * Decides whether a request's digest credentials prove the password, and builds the headers for a
 * refusal. check() is the way in: it parses the credentials, applies any wait from earlier
 * failures, then tests the URI, nonce, response and count in that order. Nonces carry their own
 * signed time, so those handed out need no table; m_nonces holds only those that came back.
 * Failures are counted by source and by user, and a success clears both. The caller supplies the
 * time in nanoseconds, which must come from one clock for all calls.
 */
#include "CallerAuth.h"

#include "NetText.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

namespace {

// The size test must come first, since CRYPTO_memcmp reads a.size() bytes from both.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    // The length is no secret; the bytes are compared in constant time.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), std::size_t(a.size())) == 0;
}

// A missing algorithm means MD5, as in RFC 2617. "MD5-sess" gives Md5 with *session true; an
// unknown name gives nullopt.
std::optional<QCryptographicHash::Algorithm> hashOf(const QByteArray &algorithm, bool *session)
{
    const QByteArray a = algorithm.isEmpty() ? QByteArray("md5") : algorithm.toLower();
    *session = a.endsWith("-sess");
    const QByteArray base = *session ? a.chopped(5) : a;
    if (base == "md5")
        return QCryptographicHash::Md5;
    if (base == "sha-256")
        return QCryptographicHash::Sha256;
    return std::nullopt;
}

// Rounds up, and never below 1, so that a caller obeying Retry-After does not come back too early:
// 1.2 s gives 2.
QByteArray seconds(std::int64_t ns)
{
    return QByteArray::number(std::max<std::int64_t>(1, (ns + 999'999'999) / 1'000'000'000));
}

// Call it before inserting: it leaves room for one more entry, so the table holds at most that
// many afterwards. most must be at least 1, as an empty map has nothing to erase.
template<typename Map>
void makeRoom(Map &map, std::size_t most)
{
    // The entry used longest ago goes; a table of strangers' names never grows past most.
    while (map.size() >= most) {
        auto oldest = std::min_element(map.begin(), map.end(), [](const auto &a, const auto &b) {
            return a.second.lastNs < b.second.lastNs;
        });
        map.erase(oldest);
    }
}

} // namespace

CallerAuth::CallerAuth(const QString &realm, const QString &password, Limits limits)
    : m_realm(realm.toUtf8()), m_password(password.toUtf8()), m_limits(limits)
{
    // The secret lives only in this object, so nonces signed by another instance fail in judge()
    // and bring a new challenge. The 32 bytes are filled as eight quint32 words.
    m_secret.resize(32);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(m_secret.data()),
                                         reinterpret_cast<quint32 *>(m_secret.data() + m_secret.size()));
}

// Returns nullopt for another scheme, broken syntax, a repeated parameter or a missing required
// one. Parameter names are lowered, while values keep their case because they go into the hash.
std::optional<CallerAuth::Digest> CallerAuth::parse(const QByteArray &value)
{
    qsizetype i = 0;
    const qsizetype n = value.size();
    const auto space = [&] {
        while (i < n && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n'))
            ++i;
    };
    space();
    if (value.mid(i, 6).toLower() != "digest")
        return std::nullopt;
    i += 6;
    // "Digest" must end here, so a scheme such as "Digestive" is not taken for it.
    if (i < n && value[i] != ' ' && value[i] != '\t')
        return std::nullopt;
    Digest d;
    QList<QByteArray> seen;
    for (;;) {
        while (i < n
               && (value[i] == ',' || value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n'))
            ++i;
        if (i >= n)
            break;
        const qsizetype start = i;
        while (i < n
               && (std::isalnum(static_cast<unsigned char>(value[i])) || value[i] == '-' || value[i] == '_'
                   || value[i] == '*'))
            ++i;
        const QByteArray name = value.mid(start, i - start).toLower();
        space();
        // An empty name means a character that cannot start a parameter; returning here also keeps
        // the loop from standing still on it.
        if (name.isEmpty() || i >= n || value[i] != '=')
            return std::nullopt;
        ++i;
        space();
        QByteArray v;
        if (i < n && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                const char c = value[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash gives the next character as it is, so a\"b inside the quotes is read
                // as a"b.
                if (c == '\\' && i < n)
                    v += value[i++];
                else
                    v += c;
            }
            if (!closed)
                return std::nullopt;
        } else {
            const qsizetype at = i;
            while (i < n && value[i] != ',' && value[i] != ' ' && value[i] != '\t')
                ++i;
            v = value.mid(at, i - at);
        }
        // A parameter given twice is read one way by one server and the other by another.
        if (seen.contains(name))
            return std::nullopt;
        seen << name;
        QByteArray *field = name == "username" ? &d.username
            : name == "realm"                  ? &d.realm
            : name == "nonce"                  ? &d.nonce
            : name == "uri"                    ? &d.uri
            : name == "response"               ? &d.response
            : name == "algorithm"              ? &d.algorithm
            : name == "qop"                    ? &d.qop
            : name == "nc"                     ? &d.nc
            : name == "cnonce"                 ? &d.cnonce
                                               : nullptr;
        // Unknown parameters are skipped, but they still count as seen, so repeating one is
        // refused as well.
        if (field)
            *field = v;
    }
    // seen tells a missing parameter from an empty one: username="" passes here.
    if (!seen.contains("username") || !seen.contains("realm") || !seen.contains("nonce") || !seen.contains("uri")
        || !seen.contains("response"))
        return std::nullopt;
    return d;
}

// The response a caller with the right password would send, in lower-case hex; empty when the
// algorithm is unknown. The formula is the one for qop, so check() first makes sure that qop, nc
// and cnonce are there. qop goes in as the caller spelled it.
QByteArray CallerAuth::expectedResponse(const Digest &d, const QByteArray &method, const QByteArray &password)
{
    bool session = false;
    const auto algorithm = hashOf(d.algorithm, &session);
    if (!algorithm)
        return {};
    const auto h = [&](const QByteArray &text) { return QCryptographicHash::hash(text, *algorithm).toHex(); };
    QByteArray ha1 = h(d.username + ':' + d.realm + ':' + password);
    if (session)
        ha1 = h(ha1 + ':' + d.nonce + ':' + d.cnonce);
    const QByteArray ha2 = h(method + ':' + d.uri);
    return h(ha1 + ':' + d.nonce + ':' + d.nc + ':' + d.cnonce + ':' + d.qop + ':' + ha2);
}

// The time is in hex, and the random part keeps two nonces of the same instant apart. The
// signature is cut to 32 hex digits, 128 bits; judge() must cut it the same way.
QByteArray CallerAuth::nonce(std::int64_t nowNs) const
{
    // "<time>.<random>.<signature of both>"
    const QByteArray body =
        QByteArray::number(nowNs, 16) + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    return body + '.' + QMessageAuthenticationCode::hash(body, m_secret, QCryptographicHash::Sha256).toHex().left(32);
}

// Returns 1 for a nonce still valid, 0 for one of ours that has expired and -1 for one that is not
// ours. With nonceSeconds at 60, an age of exactly 60 s still gives 1.
int CallerAuth::judge(const QByteArray &nonce, std::int64_t nowNs) const
{
    // The body has a dot of its own, so the signature is what follows the last one.
    const qsizetype dot = nonce.lastIndexOf('.');
    if (dot < 0)
        return -1;
    const QByteArray body = nonce.left(dot);
    if (!sameBytes(QMessageAuthenticationCode::hash(body, m_secret, QCryptographicHash::Sha256).toHex().left(32),
                   nonce.mid(dot + 1)))
        return -1;
    bool ok = false;
    // The time is read only after the signature matched. A nonce from the future, as after a clock
    // set back, counts as not ours.
    const std::int64_t issued = body.split('.').value(0).toLongLong(&ok, 16);
    if (!ok || nowNs < issued)
        return -1;
    return nowNs - issued <= std::int64_t(m_limits.nonceSeconds) * 1'000'000'000 ? 1 : 0;
}

QByteArray CallerAuth::challenge(std::int64_t nowNs, bool stale) const
{
    // SHA-256 first, as the one preferred (RFC 8760 2.4); one nonce serves both.
    const QByteArray n = nonce(nowNs);
    QByteArray out;
    // One header line for each algorithm, in the order of the list. stale=true tells the caller
    // that its password was right and only the nonce was old.
    for (const QByteArray &algorithm : m_limits.algorithms)
        out += "WWW-Authenticate: Digest realm=\"" + m_realm + "\", nonce=\"" + n
               + "\", qop=\"auth\", algorithm=" + algorithm + (stale ? ", stale=true" : "") + "\r\n";
    return out;
}

void CallerAuth::forget(std::int64_t nowNs)
{
    const std::int64_t life = std::int64_t(m_limits.nonceSeconds) * 1'000'000'000;
    // Dropping an entry does not let its nonce be used again: it was issued no later than its
    // first use, so by now judge() calls it expired.
    for (auto it = m_nonces.begin(); it != m_nonces.end();)
        it = nowNs - it->second.firstNs > life ? m_nonces.erase(it) : std::next(it);
    // No wait outlasts longestDelayNs after the last failure, so forgetting an idle entry cuts no
    // wait short. It does start the count of failures again.
    const std::int64_t memory =
        std::max<std::int64_t>(m_limits.longestDelayNs, std::int64_t(m_limits.lockoutSeconds) * 1'000'000'000);
    for (auto *table : {&m_bySource, &m_byUser}) {
        for (auto it = table->begin(); it != table->end();)
            it = nowNs - it->second.lastNs > memory && nowNs >= it->second.lockedUntilNs ? table->erase(it)
                                                                                         : std::next(it);
    }
}

// The reference stays valid while other entries come and go, as the table is a std::map. An
// existing entry is looked for first, so making room cannot remove the one asked for.
CallerAuth::Failures &CallerAuth::failuresOf(std::map<QString, Failures> &table, const QString &who, std::int64_t nowNs)
{
    auto it = table.find(who);
    if (it != table.end())
        return it->second;
    makeRoom(table, m_limits.kept);
    Failures &f = table[who];
    f.lastNs = nowNs;
    return f;
}

void CallerAuth::failed(const QString &source, const QString &user, std::int64_t nowNs, Verdict *v)
{
    int inARow = 0;
    std::int64_t wait = 0;
    bool locked = false;
    // One wrong password counts against both source and user, so changing only one of them does
    // not escape the wait.
    for (Failures *f : {&failuresOf(m_bySource, source, nowNs), &failuresOf(m_byUser, user, nowNs)}) {
        ++f->inARow;
        f->lastNs = nowNs;
        // lockoutSeconds of 0 turns the lockout off, leaving only the growing delays.
        if (m_limits.lockoutSeconds > 0 && f->inARow >= m_limits.failures) {
            f->lockedUntilNs = nowNs + std::int64_t(m_limits.lockoutSeconds) * 1'000'000'000;
            locked = true;
        } else {
            // Each failure doubles the delay up to longestDelayNs: from 500 ms come 1 s, then 2 s.
            // The cap of 30 keeps the shift bounded however long the row grows.
            const int doublings = std::min(f->inARow - 1, 30);
            f->nextTryNs = nowNs + std::min(m_limits.longestDelayNs, m_limits.firstDelayNs << doublings);
            wait = std::max(wait, f->nextTryNs - nowNs);
        }
        inARow = std::max(inARow, f->inARow);
    }
    const QString who = QStringLiteral("senha errada do usuário \"%1\" de %2, a %3ª seguida")
                            .arg(NetText::printable(user.toUtf8()), source)
                            .arg(inARow);
    v->why =
        locked ? QStringLiteral("%1: origem e usuário bloqueados por %2 s (403)").arg(who).arg(m_limits.lockoutSeconds)
               : QStringLiteral("%1: a próxima tentativa só daqui a %2 ms").arg(who).arg(wait / 1'000'000);
}

CallerAuth::Verdict CallerAuth::check(const QByteArray &method, const QByteArray &requestUri,
                                      const QList<QByteArray> &authorizations, const QString &source,
                                      std::int64_t nowNs)
{
    // The tables are swept at most once a second, not on each request.
    if (nowNs - m_lastForgetNs >= 1'000'000'000) {
        forget(nowNs);
        m_lastForgetNs = nowNs;
    }
    Verdict v;
    // Keeps a why already set, as failed() does, and leaves the Retry-After of Locked and TooSoon
    // in place, since those outcomes get no challenge.
    const auto refuse = [&](Outcome outcome, const QString &why) {
        v.outcome = outcome;
        if (v.why.isEmpty())
            v.why = why;
        if (outcome == Outcome::Challenged || outcome == Outcome::WrongPassword || outcome == Outcome::Stale)
            v.headers = challenge(nowNs, outcome == Outcome::Stale);
        return v;
    };
    if (authorizations.isEmpty())
        return refuse(Outcome::Challenged, QStringLiteral("sem credenciais; desafio digest enviado"));
    std::optional<Digest> found;
    QByteArray otherRealm;
    // A request may carry credentials for several realms; the first that parses and names ours is
    // used.
    for (const QByteArray &a : authorizations) {
        const auto d = parse(a);
        if (d && d->realm == m_realm) {
            found = d;
            break;
        }
        if (d)
            otherRealm = d->realm;
    }
    if (!found)
        return refuse(Outcome::Challenged,
                      otherRealm.isNull()
                          ? QStringLiteral("Authorization malformado")
                          : QStringLiteral("realm \"%1\" não é o das linhas").arg(NetText::printable(otherRealm)));
    const Digest &d = *found;
    v.user = QString::fromUtf8(d.username);
    // A source or a user that guessed wrong waits before its next try is even looked at.
    std::int64_t lockedUntil = 0, nextTry = 0;
    // The longer wait of source and user applies. A request turned away here is not counted as a
    // failure, so it does not prolong the wait.
    for (auto *table : {&m_bySource, &m_byUser}) {
        const auto it = table->find(table == &m_bySource ? source : v.user);
        if (it != table->end()) {
            lockedUntil = std::max(lockedUntil, it->second.lockedUntilNs);
            nextTry = std::max(nextTry, it->second.nextTryNs);
        }
    }
    if (nowNs < lockedUntil) {
        v.headers = "Retry-After: " + seconds(lockedUntil - nowNs) + "\r\n";
        return refuse(Outcome::Locked, QStringLiteral("bloqueado por senhas erradas (usuário ou origem) por mais %1 s")
                                           .arg(QString::fromLatin1(seconds(lockedUntil - nowNs))));
    }
    if (nowNs < nextTry) {
        v.headers = "Retry-After: " + seconds(nextTry - nowNs) + "\r\n";
        return refuse(Outcome::TooSoon, QStringLiteral("tentativa antes do fim da espera após uma senha errada (%1 ms)")
                                            .arg((nextTry - nowNs) / 1'000'000));
    }
    if (d.qop.toLower() != "auth" || d.nc.isEmpty() || d.cnonce.isEmpty())
        return refuse(Outcome::Challenged, QStringLiteral("digest sem qop=auth"));
    // The digest is for this request: its URI is the request's.
    if (d.uri != requestUri)
        return refuse(Outcome::Challenged,
                      QStringLiteral("o digest é de outro URI (%1)").arg(NetText::printable(d.uri)));
    // The method is hashed in, so a digest made for one method does not fit another.
    const QByteArray expected = expectedResponse(d, method, m_password);
    if (expected.isEmpty())
        return refuse(Outcome::Challenged,
                      QStringLiteral("algoritmo \"%1\" desconhecido").arg(NetText::printable(d.algorithm)));
    const int fresh = judge(d.nonce, nowNs);
    if (fresh < 0)
        return refuse(Outcome::Challenged, QStringLiteral("nonce que as linhas não deram"));
    const auto use = m_nonces.find(d.nonce);
    // A nonce allows a single wrong answer; the next guess needs a new challenge.
    if (use != m_nonces.end() && use->second.spent)
        return refuse(Outcome::Challenged, QStringLiteral("nonce já gasto por uma resposta errada"));
    // Compared before the expiry is looked at: a wrong password with an old nonce still counts as
    // a failure, and stale is told only to one who knows the password.
    if (!sameBytes(d.response.toLower(), expected)) {
        NonceUse &spent = use != m_nonces.end() ? use->second : (makeRoom(m_nonces, m_limits.kept), m_nonces[d.nonce]);
        spent.spent = true;
        // A firstNs of 0 marks an entry just made.
        if (!spent.firstNs)
            spent.firstNs = spent.lastNs = nowNs;
        failed(source, v.user, nowNs, &v);
        return refuse(Outcome::WrongPassword, {});
    }
    // Right, for a nonce that expired: stale, so that the caller tries again at once.
    if (fresh == 0)
        return refuse(Outcome::Stale, QStringLiteral("nonce vencido; resposta certa, desafio novo com stale=true"));
    bool ok = false;
    // nc is hexadecimal: 0000000a is 10.
    const std::uint32_t count = d.nc.toUInt(&ok, 16);
    NonceUse &seen = use != m_nonces.end() ? use->second : (makeRoom(m_nonces, m_limits.kept), m_nonces[d.nonce]);
    if (!seen.firstNs)
        seen.firstNs = nowNs;
    // firstNs stays at the first use because forget() measures the life from it; lastNs moves on,
    // and makeRoom goes by it.
    seen.lastNs = nowNs;
    // The count must grow but may skip: after 5, both 5 and 4 are refused and 9 is taken. A
    // refusal here adds no failure.
    if (!ok || count <= seen.highestCount)
        return refuse(Outcome::Challenged,
                      QStringLiteral("contagem %1 repetida: uma requisição reenviada").arg(NetText::printable(d.nc)));
    seen.highestCount = count;
    // Only a request that passed the count test gets here, so one sent again cannot wipe out the
    // failures.
    m_bySource.erase(source);
    m_byUser.erase(v.user);
    v.outcome = Outcome::Accepted;
    return v;
}
