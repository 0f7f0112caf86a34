/*
 * check judges one request's digest credentials and, when it refuses, puts a new challenge in the
 * verdict. Issued nonces are not stored: nonce signs a time and a random number with m_secret, and
 * fresh recomputes that signature to recognise them. Only a nonce that came with the right
 * password enters m_counts, which holds its highest count and the time of its first use.
 */
#include "CallerAuth.h"

#include "NetText.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

namespace {

QByteArray text(const pl &p)
{
    return QByteArray(p.p, qsizetype(p.l));
}

} // namespace

CallerAuth::CallerAuth(const QString &realm, const QString &password, int nonceSeconds)
    : m_realm(realm.toUtf8()), m_password(password.toUtf8()), m_lifeNs(std::int64_t(nonceSeconds) * 1'000'000'000)
{
    // Drawn anew for each object, so a nonce signed by another object or an earlier run fails
    // fresh. generate fills whole quint32 words, so the size must stay a multiple of 4.
    m_secret.resize(32);
    QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(m_secret.data()),
                                         reinterpret_cast<quint32 *>(m_secret.data() + m_secret.size()));
}

QByteArray CallerAuth::nonce(std::int64_t nowNs) const
{
    // "<time>.<random>.<signature of both>"
    const QByteArray body = QByteArray::number(nowNs, 16) + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    return body + '.' + QMessageAuthenticationCode::hash(body, m_secret, QCryptographicHash::Sha256).toHex().left(32);
}

bool CallerAuth::fresh(const QByteArray &nonce, std::int64_t nowNs) const
{
    // The body has a dot of its own, between time and random number, so the signature is what
    // follows the last one.
    const qsizetype dot = nonce.lastIndexOf('.');
    if (dot < 0)
        return false;
    const QByteArray body = nonce.left(dot);
    if (QMessageAuthenticationCode::hash(body, m_secret, QCryptographicHash::Sha256).toHex().left(32) != nonce.mid(dot + 1))
        return false;
    bool ok = false;
    const std::int64_t issued = body.split('.').value(0).toLongLong(&ok, 16);
    // Both ends count: with a life of 60 s, a nonce issued at 100 s is good from 100 s to 160 s.
    return ok && nowNs >= issued && nowNs - issued <= m_lifeNs;
}

QByteArray CallerAuth::challenge(std::int64_t nowNs, bool stale) const
{
    return "WWW-Authenticate: Digest realm=\"" + m_realm + "\", nonce=\"" + nonce(nowNs) + "\", qop=\"auth\", algorithm=MD5"
        + (stale ? ", stale=true" : "") + "\r\n";
}

CallerAuth::Verdict CallerAuth::check(const sip_msg *msg, std::int64_t nowNs)
{
    // The time kept is that of first use, which fresh guarantees is not before the issue. Once it
    // is older than the life, the nonce has expired too, so forgetting its count lets no request
    // repeat.
    for (auto it = m_counts.begin(); it != m_counts.end();) {
        if (nowNs - it->second.second > m_lifeNs)
            it = m_counts.erase(it);
        else
            ++it;
    }
    Verdict v;
    const auto refuse = [&](const QString &why, bool stale = false) {
        v.why = why;
        v.challenge = challenge(nowNs, stale);
        return v;
    };
    const sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_AUTHORIZATION);
    if (!h)
        return refuse(QStringLiteral("sem credenciais; desafio digest enviado"));
    httpauth_digest_resp r{};
    if (httpauth_digest_response_decode(&r, &h->val) != 0)
        return refuse(QStringLiteral("Authorization malformado"));
    const QByteArray nonceText = text(r.nonce);
    if (text(r.realm) != m_realm)
        return refuse(QStringLiteral("realm \"%1\" não é o das linhas").arg(NetText::printable(r.realm)));
    if (pl_strcasecmp(&r.qop, "auth") != 0 || !pl_isset(&r.nc) || !pl_isset(&r.cnonce))
        return refuse(QStringLiteral("digest sem qop=auth"));
    // The digest is for this request: its URI is the request's.
    if (pl_cmp(&r.uri, &msg->ruri) != 0)
        return refuse(QStringLiteral("o digest é de outro URI (%1)").arg(NetText::printable(r.uri)));
    if (!fresh(nonceText, nowNs))
        return refuse(QStringLiteral("nonce vencido ou que as linhas não deram"), true);
    std::uint8_t ha1[16];
    // The username is hashed as the caller sent it, so one password serves every name.
    if (md5_printf(ha1, "%r:%b:%b", &r.username, m_realm.constData(), std::size_t(m_realm.size()), m_password.constData(),
                   std::size_t(m_password.size()))
            != 0
        || httpauth_digest_response_auth(&r, &msg->met, ha1) != 0)
        return refuse(QStringLiteral("senha errada (usuário \"%1\")").arg(NetText::printable(r.username)));
    bool ok = false;
    const std::uint32_t count = text(r.nc).toUInt(&ok, 16);
    // Comes after the password check, so a wrong password cannot use up a nonce's counts. A new
    // entry starts at 0: nc=00000001 passes once, 00000005 may follow, and then 2 to 5 are
    // refused.
    auto &seen = m_counts[nonceText];
    if (!ok || count <= seen.first)
        return refuse(QStringLiteral("contagem %1 repetida: uma requisição reenviada").arg(NetText::printable(r.nc)));
    seen = {count, seen.second ? seen.second : nowNs};
    v.accepted = true;
    v.user = NetText::printable(r.username);
    return v;
}
