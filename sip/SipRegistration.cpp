// The SIP lines as an extension of a PBX: registered at the start of the library, refreshed
// before each expiry, tried again later after a failure, and let go at the finish.
#include "SipLinesLoop.h"

#include "NetText.h"
#include "SipLog.h"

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
    const QByteArray user = settings.user.toUtf8();
    QByteArray route;
    const char *routev[1] = {nullptr};
    if (!settings.outboundProxy.isEmpty()) {
        // A loose route (RFC 3261 16.12): the request goes to the proxy, addressed to the registrar.
        route = NetText::requestUri(settings.outboundProxy);
        if (!route.contains(";lr"))
            route += ";lr";
        routev[0] = route.constData();
    }
    registrarText = settings.registrar + (settings.outboundProxy.isEmpty() ? QString() : QStringLiteral(" via ") + settings.outboundProxy);
    registerSentNs = CallMedia::nowNs();
    counters->registration = SipCounters::Registration::Registering;
    const int err = sipreg_register(
        &registration, stack, registrar.constData(), aor.constData(), nullptr, aor.constData(), std::uint32_t(settings.expires),
        user.constData(), routev[0] ? routev : nullptr, routev[0] ? 1 : 0, 0, &Loop::credentials, this, false,
        [](int e, const sip_msg *msg, void *arg) { static_cast<Loop *>(arg)->registrationAnswered(e, msg); }, this, nullptr,
        "%s", kSipAllow);
    if (err) {
        counters->registration = SipCounters::Registration::Failed;
        qCWarning(lcSip).noquote() << QStringLiteral("registro em %1 não pôde começar: %2; as linhas seguem abertas para chamadas diretas")
                                          .arg(registrarText, NetText::error(err));
        return;
    }
    qCInfo(lcSip).noquote() << QStringLiteral("registrando %1 em %2 (expira em %3 s); as linhas já atendem chamadas diretas")
                                   .arg(QString::fromUtf8(aor), registrarText)
                                   .arg(settings.expires);
}

int SipLines::Loop::credentials(char **username, char **password, const char *realm, void *arg)
{
    const auto *self = static_cast<const Loop *>(arg);
    const QByteArray login = (self->settings.authUser.isEmpty() ? self->settings.user : self->settings.authUser).toUtf8();
    const QByteArray secret = self->settings.password.toUtf8();
    qCDebug(lcSip).noquote() << QStringLiteral("pedem a senha da placa (realm \"%1\")").arg(NetText::printable(realm, qstrlen(realm)));
    int e = str_dup(username, login.constData());
    if (!e)
        e = str_dup(password, secret.constData());
    return e;
}

void SipLines::Loop::registrationAnswered(int err, const sip_msg *msg)
{
    const std::int64_t now = CallMedia::nowNs();
    if (!err && msg && msg->scode >= 200 && msg->scode < 300) {
        const bool first = !registered;
        registered = true;
        counters->registration = SipCounters::Registration::Registered;
        ++registrations;
        if (first)
            qCInfo(lcSip).noquote() << QStringLiteral("registrada em %1 em %2 ms; expira em %3 s, renovada antes")
                                           .arg(registrarText)
                                           .arg(double(now - registerSentNs) / 1e6, 0, 'f', 1)
                                           .arg(sipreg_proxy_expires(registration));
        else
            qCDebug(lcSip).noquote() << QStringLiteral("registro em %1 renovado (%2ª vez)").arg(registrarText).arg(registrations);
        return;
    }
    registered = false;
    counters->registration = SipCounters::Registration::Failed;
    // libre tries again later itself, waiting longer after each failure (30 s to 30 min).
    const QString why = err ? NetText::error(err) : QStringLiteral("%1 %2").arg(msg->scode).arg(NetText::printable(msg->reason));
    qCWarning(lcSip).noquote() << QStringLiteral("registro em %1 falhou: %2%3; nova tentativa mais tarde, e as linhas seguem abertas para chamadas diretas")
                                      .arg(registrarText, why)
                                      .arg(msg && (msg->scode == 401 || msg->scode == 407 || msg->scode == 403)
                                               ? QStringLiteral(" (usuário ou senha recusados)")
                                               : QString());
}

bool SipLines::Loop::settled() const
{
    // A registration let go holds the stack until its un-REGISTER is answered.
    return !stack || mem_nrefs(stack) <= 1;
}

void SipLines::Loop::take(const SipSettings &next)
{
    const bool callers = next.callerPassword != settings.callerPassword || next.callerRealm != settings.callerRealm;
    const bool credentials = next.password != settings.password || next.authUser != settings.authUser;
    settings = next;
    // New challenges from now on; an answer to one of the old password's is challenged again.
    if (callers)
        callerAuth = settings.callerPassword.isEmpty() ? nullptr
                                                       : std::make_unique<CallerAuth>(settings.callerRealm, settings.callerPassword);
    if (!credentials || settings.registrar.isEmpty())
        return;
    if (registered) {
        // Let go, a registration would un-REGISTER while the new one registers the same
        // Contact; the refresh asks for the credentials again instead.
        qCInfo(lcSip).noquote() << QStringLiteral("registro em %1: as credenciais novas valem a partir da próxima renovação")
                                       .arg(registrarText);
        return;
    }
    registration = static_cast<sipreg *>(mem_deref(registration));
    startRegistration();
}
