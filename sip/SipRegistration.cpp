// The SIP lines as an extension of a PBX: registered at the start of the library, refreshed
// before each expiry, tried again later after a failure, and let go at the finish. The
// client is the lines' own, over libre's dialog, digest and request API: libre 1.1.0's sipreg
// answers every 401 with the same credentials again (16 REGISTERs in 9 ms for a wrong
// password) and never tries again a registration that could not begin.
#include "SipLinesLoop.h"

#include "NetText.h"
#include "SipChecks.h"
#include "SipLog.h"

#include <QRandomGenerator>

namespace {

constexpr int kDoublings = 6;
constexpr int kRefusedFactor = 10;   // a refused password waits this many times longer

// The delay before attempt failures + 1: the first delay doubled per failure, at most 2^6
// of it, then taken at random between half and all of it, so that boards restarted together
// do not retry together.
std::int64_t retryDelayMs(int firstSeconds, int failures, bool refused)
{
    const std::int64_t base = std::int64_t(firstSeconds) * 1000 * (refused ? kRefusedFactor : 1);
    // 30 min at most (register_retry=30), and a refused password an hour.
    const std::int64_t most = std::int64_t(firstSeconds) * 1000 * (refused ? 120 : 60);
    const std::int64_t full = std::min<std::int64_t>(base << std::min(failures - 1, kDoublings), most);
    return full / 2 + std::int64_t(QRandomGenerator::global()->bounded(quint32(full / 2 + 1)));
}

QString delayText(std::int64_t ms)
{
    return ms < 120'000 ? QStringLiteral("%1 s").arg(double(ms) / 1000.0, 0, 'f', 1)
                        : QStringLiteral("%1 min").arg(ms / 60'000);
}

} // namespace

// The pl and the decoded uri only point into bytes, so bytes has to live until the host has been
// turned into the returned string. Text that libre can't decode gives an empty string, not an
// error.
QString uriHost(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    pl whole{};
    pl_set_str(&whole, bytes.constData());
    uri u{};
    if (uri_decode(&u, &whole) != 0)
        return {};
    return NetText::printable(u.host);
}

void SipLines::Loop::startRegistration()
{
    const QString domain = settings.domain.isEmpty() ? uriHost(settings.registrar) : settings.domain;
    const QByteArray registrar = NetText::requestUri(settings.registrar);
    const QByteArray aor = QStringLiteral("sip:%1@%2").arg(settings.user, domain).toUtf8();
    QByteArray route;
    const char *routev[1] = {nullptr};
    if (!settings.outboundProxy.isEmpty()) {
        // A loose route (RFC 3261 16.12): the request goes to the proxy, addressed to the registrar.
        route = NetText::requestUri(settings.outboundProxy);
        if (!route.contains(";lr"))
            route += ";lr";
        routev[0] = route.constData();
    }
    reg.text = settings.registrar
               + (settings.outboundProxy.isEmpty() ? QString() : QStringLiteral(" via ") + settings.outboundProxy);
    reg.expires = std::uint32_t(settings.expires);
    int err = sip_dialog_alloc(&reg.dialog, registrar.constData(), aor.constData(), nullptr, aor.constData(),
                               routev[0] ? routev : nullptr, routev[0] ? 1 : 0);
    if (!err)
        err = sip_auth_alloc(&reg.auth, &Loop::credentials, this, false);
    if (err) {
        counters->registration = SipCounters::Registration::Failed;
        qCWarning(lcSip).noquote() << QStringLiteral("registro em %1 impossível: %2; as linhas seguem abertas para "
                                                     "chamadas diretas")
                                          .arg(reg.text, NetText::error(err));
        return;
    }
    qCInfo(lcSip).noquote() << QStringLiteral(
                                   "registrando %1 em %2 (expira em %3 s); as linhas já atendem chamadas diretas")
                                   .arg(QString::fromUtf8(aor), reg.text)
                                   .arg(settings.expires);
    registerAttempt();
}

int SipLines::Loop::credentials(char **username, char **password, const char *realm, void *arg)
{
    const auto *self = static_cast<const Loop *>(arg);
    const QByteArray login =
        (self->settings.authUser.isEmpty() ? self->settings.user : self->settings.authUser).toUtf8();
    const QByteArray secret = self->settings.password.toUtf8();
    qCDebug(lcSip).noquote()
        << QStringLiteral("pedem a senha da placa (realm \"%1\")").arg(NetText::printable(realm, qstrlen(realm)));
    int e = str_dup(username, login.constData());
    if (!e)
        e = str_dup(password, secret.constData());
    return e;
}

void SipLines::Loop::registerAttempt()
{
    // Each attempt begins without credentials: the registrar's challenge gives the nonce.
    sip_auth_reset(reg.auth);
    reg.sent = 0;
    reg.attemptNs = CallMedia::nowNs();
    if (!reg.registered)
        counters->registration = SipCounters::Registration::Registering;
    if (const int err = sendRegister())
        registerFailed(QStringLiteral("não pôde começar: %1").arg(NetText::error(err)), false);
}

int SipLines::Loop::sendRegister()
{
    const auto contact = [](enum sip_transp tp, const sa *src, const sa *, mbuf *mb, void *arg) {
        const auto *self = static_cast<const Loop *>(arg);
        const QByteArray user = self->settings.user.toUtf8();
        return mbuf_printf(mb, "Contact: <sip:%s@%J%s>;expires=%u\r\n", user.constData(), src, sip_transp_param(tp),
                           self->reg.leaving ? 0u : self->reg.expires);
    };
    ++reg.sent;
    reg.request = static_cast<struct sip_request *>(mem_deref(reg.request));
    return sip_drequestf(
        &reg.request, stack, true, "REGISTER", reg.dialog, 0, reg.auth, contact,
        [](int err, const sip_msg *msg, void *arg) { static_cast<Loop *>(arg)->registerAnswered(err, msg); }, this,
        "%sContent-Length: 0\r\n\r\n", kSipAllow);
}

void SipLines::Loop::registerAnswered(int err, const sip_msg *msg)
{
    if (!err && msg && msg->scode < 200)
        return;
    reg.request = nullptr;   // libre lets a request go once its final answer is in
    const std::int64_t now = CallMedia::nowNs();
    const QString why =
        err ? NetText::error(err) : QStringLiteral("%1 %2").arg(msg->scode).arg(NetText::printable(msg->reason));
    if (reg.leaving) {
        // The un-REGISTER's answer, whatever it is, ends the registration; a challenge is met once.
        if (!err && (msg->scode == 401 || msg->scode == 407) && reg.sent == 1
            && sip_auth_authenticate(reg.auth, msg) == 0 && sendRegister() == 0)
            return;
        reg.leaving = false;
        reg.registered = false;
        qCInfo(lcSip).noquote() << QStringLiteral("registro em %1 cancelado: %2").arg(reg.text, why);
        return;
    }
    if (!err && msg->scode >= 200 && msg->scode < 300) {
        const std::uint32_t granted = SipChecks::grantedExpires(msg, reg.expires);
        const bool first = !reg.registered;
        reg.registered = true;
        counters->registration = SipCounters::Registration::Registered;
        reg.failures = 0;
        ++reg.refreshes;
        if (first)
            qCInfo(lcSip).noquote() << QStringLiteral("registrada em %1 em %2 ms; expira em %3 s, renovada antes")
                                           .arg(reg.text)
                                           .arg(double(now - reg.attemptNs) / 1e6, 0, 'f', 1)
                                           .arg(granted);
        else
            qCDebug(lcSip).noquote()
                << QStringLiteral("registro em %1 renovado (%2ª vez)").arg(reg.text).arg(reg.refreshes);
        // Refreshed at nine tenths of its life, a second at least.
        tmr_start(&reg.timer, std::max<std::uint64_t>(1000, std::uint64_t(granted) * 900), [](void *arg) {
            static_cast<Loop *>(arg)->registerAttempt();
        }, this);
        return;
    }
    if (!err && (msg->scode == 401 || msg->scode == 407)) {
        // Credentials go once per attempt: refused once, they wait for the next (RFC 3261 22.2).
        if (reg.sent == 1 && sip_auth_authenticate(reg.auth, msg) == 0) {
            if (const int e = sendRegister())
                return registerFailed(NetText::error(e), false);
            return;
        }
        return registerFailed(QStringLiteral("%1 (usuário ou senha recusados)").arg(why), true);
    }
    if (!err && msg->scode == 423 && reg.sent == 1) {
        // Interval Too Brief: once more with the registrar's Min-Expires.
        if (const sip_hdr *min = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES); min && pl_u32(&min->val) > reg.expires) {
            reg.expires = pl_u32(&min->val);
            if (sendRegister() == 0)
                return;
        }
    }
    registerFailed(!err && msg->scode == 403 ? QStringLiteral("%1 (usuário ou senha recusados)").arg(why) : why,
                   !err && msg->scode == 403);
}

void SipLines::Loop::registerFailed(const QString &why, bool refused)
{
    reg.registered = false;
    counters->registration = SipCounters::Registration::Failed;
    ++reg.failures;
    const std::int64_t wait = retryDelayMs(settings.registerRetrySeconds, reg.failures, refused);
    tmr_start(&reg.timer, std::uint64_t(wait), [](void *arg) { static_cast<Loop *>(arg)->registerAttempt(); }, this);
    qCWarning(lcSip).noquote()
        << QStringLiteral(
               "registro em %1 falhou: %2; nova tentativa em %3%4, e as linhas seguem abertas para chamadas diretas")
               .arg(reg.text, why, delayText(wait))
               .arg(refused ? QStringLiteral(" (espera mais longa: a senha recusada não muda sozinha)") : QString());
}

void SipLines::Loop::unregister()
{
    tmr_cancel(&reg.timer);
    if (!reg.registered || !reg.dialog)
        return;
    qCInfo(lcSip).noquote() << QStringLiteral("cancelando o registro em %1").arg(reg.text);
    sip_auth_reset(reg.auth);
    reg.sent = 0;
    reg.leaving = true;
    if (sendRegister() != 0)
        reg.leaving = false;
}

void SipLines::Loop::stopRegistration()
{
    tmr_cancel(&reg.timer);
    reg.request = static_cast<struct sip_request *>(mem_deref(reg.request));
    reg.auth = static_cast<sip_auth *>(mem_deref(reg.auth));
    reg.dialog = static_cast<sip_dialog *>(mem_deref(reg.dialog));
    reg.leaving = reg.registered = false;
    counters->registration = SipCounters::Registration::None;
}

bool SipLines::Loop::settled() const
{
    // What a finish waits for: the un-REGISTER's answer.
    return !reg.leaving;
}

void SipLines::Loop::take(const SipSettings &next)
{
    const bool callers = next.callerPassword != settings.callerPassword || next.callerRealm != settings.callerRealm
        || next.callerDigest != settings.callerDigest || next.callerAuthFailures != settings.callerAuthFailures
        || next.callerAuthLockoutSeconds != settings.callerAuthLockoutSeconds;
    const bool credentials = next.password != settings.password || next.authUser != settings.authUser;
    settings = next;
    // New challenges from now on; an answer to one of the old password's is challenged again.
    if (callers)
        callerAuth = makeCallerAuth(settings);
    if (!credentials || settings.registrar.isEmpty())
        return;
    if (reg.registered) {
        // Let go, a registration would un-REGISTER while the new one registers the same
        // Contact; the refresh asks for the credentials again instead.
        qCInfo(lcSip).noquote()
            << QStringLiteral("registro em %1: as credenciais novas valem a partir da próxima renovação").arg(reg.text);
        return;
    }
    stopRegistration();
    startRegistration();
}
