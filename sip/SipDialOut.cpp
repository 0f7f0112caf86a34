// Calls the board places on its SIP lines: an INVITE to the URI the program gave, through
// the outbound proxy or the registrar when the board has one, with the board's credentials
// for a far end that asks; its ringing, answer or refusal told to the board. Answered, it is a
// call as any other: its audio on the line clock, hung up by either end.
#include "SipLinesLoop.h"

#include "NetText.h"
#include "SipLog.h"

#include <QRegularExpression>

namespace {

// libre calls this as it sends a request, once the transport and the local address are known, so
// the Contact names the address the request really leaves from.
int contactOf(enum sip_transp tp, const sa *src, const sa *, mbuf *mb, void *)
{
    sip_contact c{};
    sip_contact_set(&c, kContactUser, src, tp);
    return mbuf_printf(mb, "%H", sip_contact_print, &c);
}

// The host and port of a SIP URI, and whether it is reached over TLS or TCP.
struct Hop {
    QString host;
    std::uint16_t port = 0;
    SipSettings::Transport transport = SipSettings::Transport::Udp;
};

// Gives false for a URI that does not parse or has no host. The port stays 0 when the URI names
// none, and a missing or other transport parameter leaves UDP.
bool hopOf(const QByteArray &requestUri, Hop *hop)
{
    pl whole{};
    pl_set_str(&whole, requestUri.constData());
    uri u{};
    if (uri_decode(&u, &whole) != 0 || !pl_isset(&u.host))
        return false;
    pl transport{};
    hop->host = NetText::printable(u.host);
    hop->port = u.port;
    if (msg_param_decode(&u.params, "transport", &transport) == 0) {
        if (!pl_strcasecmp(&transport, "tls"))
            hop->transport = SipSettings::Transport::Tls;
        else if (!pl_strcasecmp(&transport, "tcp"))
            hop->transport = SipSettings::Transport::Tcp;
    }
    return true;
}

} // namespace

// Turns what the program dialled into a full SIP URI, or returns an empty string with the reason
// in why. It touches no call, so dial() can run it on the caller's thread and refuse at once.
QString SipLines::dialTarget(const QString &to, QString *why) const
{
    QString target = to.trimmed();
    // A number alone is a user at the registrar's domain, as a phone of the PBX dials it.
    static const QRegularExpression number(QStringLiteral("^[0-9*#+]{1,32}$"));
    if (number.match(target).hasMatch()) {
        const QString domain = !m_settings.domain.isEmpty() ? m_settings.domain : uriHost(m_settings.registrar);
        if (domain.isEmpty()) {
            *why =
                QStringLiteral("\"%1\" não é um URI SIP, e sem registrador não há domínio para o número").arg(target);
            return {};
        }
        target = QStringLiteral("sip:%1@%2").arg(target, domain);
    }
    Hop hop;
    // Blanks, quotes and angle brackets would break the request line and the headers the target is
    // written into, so they are refused before the URI is parsed.
    if (!(target.startsWith(QLatin1String("sip:"), Qt::CaseInsensitive)
          || target.startsWith(QLatin1String("sips:"), Qt::CaseInsensitive))
        || target.size() > 512 || target.contains(QRegularExpression(QStringLiteral("[\\s<>\"]")))
        || !hopOf(NetText::requestUri(target), &hop)) {
        *why = QStringLiteral("\"%1\" não é um URI SIP (sip:200@10.0.0.1)").arg(target.left(80));
        return {};
    }
    return target;
}

// True means only that the call was handed to the SIP thread. What fails after that, a busy port
// included, reaches the board through callFailed, under the same port and call number.
bool SipLines::dial(std::int16_t port, std::uint64_t call, const QString &to, int timeoutSeconds, QString *why)
{
    const QString target = dialTarget(to, why);
    if (target.isEmpty())
        return false;
    // One hold of the lock covers both the check and the post, so whoever changes m_open under
    // this lock cannot come between them. The lambda carries its own copy of the target.
    std::lock_guard lock(m_carriedMutex);
    if (!m_open) {
        *why = QStringLiteral("as linhas SIP estão fechadas");
        return false;
    }
    m_loop->loop.post(
        [loop = m_loop.get(), port, call, target, timeoutSeconds] { loop->dial(port, call, target, timeoutSeconds); });
    return true;
}

// Runs on the SIP thread. It finds the local address for the audio and then goes on to placeCall,
// either directly or from the callback of a name lookup. Each failure after the port check goes
// through dialFailed.
void SipLines::Loop::dial(std::int16_t port, std::uint64_t id, const QString &to, int timeoutSeconds)
{
    // A port carries one call at a time. The refusal goes straight to the board and not through
    // dialFailed, which would need a Call, and the call already on the port is left alone.
    if (calls.count(port)) {
        board->callFailed(port, id, {CallEnd::By::Line, 0, QStringLiteral("a porta tem outra chamada"), {}});
        return;
    }
    auto call = std::make_shared<Call>();
    call->loop = this;
    call->outgoing = true;
    call->port = port;
    call->id = id;
    call->target = NetText::requestUri(to);
    call->parties.to = to;
    call->peer = to;
    call->invitedNs = CallMedia::nowNs();
    call->dialSeconds = timeoutSeconds;
    // Through the proxy, or the registrar, when the board has one: a loose route (RFC 3261 16.12).
    const QString via = !settings.outboundProxy.isEmpty() ? settings.outboundProxy : settings.registrar;
    if (!via.isEmpty()) {
        // The lr parameter keeps the called URI in the request line while the message travels to
        // the route. It is added only when the setting lacks it.
        call->route = NetText::requestUri(via);
        if (!call->route.contains(";lr"))
            call->route += ";lr";
    }
    // The first hop is the route when there is one, and the called URI otherwise. Its transport
    // decides call->secure, and with that whether placeCall may offer SRTP.
    Hop hop;
    hopOf(call->route.isEmpty() ? call->target : call->route, &hop);
    call->secure = hop.transport == SipSettings::Transport::Tls;
    // Started before any lookup, so the time spent on the name counts too: 30 seconds are 30000 ms
    // from here to an answer. The timer holds a bare pointer, so it must be cancelled before the
    // call is freed.
    tmr_start(&call->dialTimer, std::uint64_t(timeoutSeconds) * 1000, &Loop::dialDue, call.get());
    // From here on the table owns the call, and a second dial to the port is refused, even while a
    // name is still being looked up.
    calls[port] = call;

    // The address the call's audio is offered on is the one the lines reach the next hop from.
    for (const SipSettings::Listen &l : settings.listen) {
        // A listener bound to one address settles the question without a lookup. One that listens
        // everywhere says nothing about which address to offer, so the search goes on below.
        if (l.transport == hop.transport && !l.everywhere()) {
            sa local{};
            const QByteArray host = l.address.toString().toLatin1();
            sa_set_str(&local, host.constData(), 0);
            return placeCall(*call, local);
        }
    }
    sa target{};
    const QByteArray host = hop.host.toLatin1();
    // Succeeds only for a numeric address; a host name fails here and goes to DNS. The port falls
    // back to 5060 when the URI gave none.
    if (sa_set_str(&target, host.constData(), hop.port ? hop.port : 5060) == 0) {
        sa local{};
        if (!NetText::sourceFor(target, &local))
            return dialFailed(*call, 0, QStringLiteral("nenhum caminho até %1").arg(hop.host));
        return placeCall(*call, local);
    }
    if (!dns)
        return dialFailed(*call, 0,
                          QStringLiteral("%1 é um nome, e não há servidor de nomes em /etc/resolv.conf").arg(hop.host));
    // The callback comes later on this loop, with the bare call pointer as its argument. The
    // handle in call->lookup marks the query as pending, and the callback clears it before
    // anything else.
    const int err = dnsc_query(
        &call->lookup, dns, host.constData(), DNS_TYPE_A, DNS_CLASS_IN, true,
        [](int failure, const dnshdr *, list *records, list *, list *, void *arg) {
            auto &c = *static_cast<Call *>(arg);
            c.lookup = nullptr;
            const dnsrr *rr = failure ? nullptr : dns_rrlist_find(records, nullptr, DNS_TYPE_A, DNS_CLASS_IN, false);
            sa found{}, local{};
            if (rr)
                sa_set_in(&found, rr->rdata.a.addr, 5060);
            // The address found serves only to choose our own source address. The INVITE is still
            // sent by the route or target URI.
            if (!rr || !NetText::sourceFor(found, &local))
                return c.loop->dialFailed(c, 0, QStringLiteral("o nome do próximo salto não foi achado"));
            c.loop->placeCall(c, local);
        },
        call.get());
    if (err)
        dialFailed(*call, 0, QStringLiteral("%1: %2").arg(hop.host, NetText::error(err)));
}

// Opens the audio, creates the dialog, writes the offer and sends the INVITE, in that order: the
// offer describes media that is already open, and the INVITE needs both the dialog and the offer.
// A failure at any step ends in dialFailed.
void SipLines::Loop::placeCall(Call &call, const sa &localIp)
{
    // A name may resolve after the call has ended, and no INVITE may go out for it then.
    if (call.ended)
        return;
    CallMedia::Options options = mediaOptions(call.secure);
    // SRTP is offered only when the first hop is reached over TLS and the settings do not turn
    // encryption off.
    options.offersSrtp = call.secure && settings.mediaEncryption != SipSettings::MediaEncryption::None;
    options.label = QStringLiteral("porta %1").arg(call.port.load());
    call.media = CallMedia::create(localIp, options, keysOf(&call));
    QString why;
    if (!call.media)
        return dialFailed(call, 0, QStringLiteral("sem memória para o áudio"));
    if (!call.media->open(&why))
        return dialFailed(call, 0, why);
    char from[320] = {};
    // The From address is the board's user at the domain, else at the registrar's host. With
    // neither, it is the user at our own IP address, which %j prints without a port.
    const QString domain = !settings.domain.isEmpty() ? settings.domain : uriHost(settings.registrar);
    if (domain.isEmpty())
        re_snprintf(from, sizeof from, "sip:%s@%j", settings.user.toUtf8().constData(), &localIp);
    else
        re_snprintf(from, sizeof from, "sip:%s@%s", settings.user.toUtf8().constData(), domain.toUtf8().constData());
    call.parties.from = QString::fromUtf8(from);
    const char *routev[1] = {call.route.constData()};
    // The target is given twice, as the request URI and as the To address. The route is passed
    // apart from it, with a count of 0 when there is none.
    int err = sip_dialog_alloc(&call.dialog, call.target.constData(), call.target.constData(), nullptr, from,
                               call.route.isEmpty() ? nullptr : routev, call.route.isEmpty() ? 0 : 1);
    if (err)
        return dialFailed(call, 0, QStringLiteral("o diálogo não foi criado: %1").arg(NetText::error(err)));
    call.callId = sip_dialog_callid(call.dialog);
    call.parties.lineCallId = QString::fromUtf8(call.callId);
    // Filed by its Call-ID as a bare pointer, so the entry must go before the call does.
    byCallId.emplace(call.callId, &call);
    mbuf *desc = nullptr;
    err = call.media->encode(&desc, true);
    // The offer is kept in the call because sendInvite may run again after a challenge, and must
    // then send the same SDP. The buffer can therefore be released right away, also after a failed
    // encode, as mem_deref takes null.
    if (!err)
        call.offer = QByteArray(reinterpret_cast<const char *>(mbuf_buf(desc)), qsizetype(mbuf_get_left(desc)));
    mem_deref(desc);
    if (!err)
        err = sendInvite(call);
    if (err)
        return dialFailed(call, 0, QStringLiteral("o INVITE não foi enviado: %1").arg(NetText::error(err)));
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: liga para %2%3; áudio em %4")
                                   .arg(call.port.load())
                                   .arg(QString::fromUtf8(call.target))
                                   .arg(call.route.isEmpty() ? QString()
                                                             : QStringLiteral(" via ") + QString::fromUtf8(call.route))
                                   .arg(call.media->localText());
}

// Sends the INVITE of the call's dialog, the first time and again with credentials. The 0 lets
// libre take the dialog's next CSeq, so the repeat is a new request within the same dialog. Each
// %b takes a pointer and a length, so the SDP needs no terminator.
int SipLines::Loop::sendInvite(Call &call)
{
    return sip_drequestf(&call.request, stack, true, "INVITE", call.dialog, 0, auth, &contactOf, &Loop::dialAnswered,
                         &call, "%sContent-Type: application/sdp\r\nContent-Length: %zu\r\n\r\n%b", kSipAllow,
                         std::size_t(call.offer.size()), call.offer.constData(), std::size_t(call.offer.size()));
}

// libre calls this for each response to the INVITE, and once with err set when none came.
// Provisional answers return early, challenges send the INVITE again, refusals go to dialFailed,
// and only a 2xx runs on to the end.
void SipLines::Loop::dialAnswered(int err, const sip_msg *msg, void *arg)
{
    auto &call = *static_cast<Call *>(arg);
    Loop *self = call.loop;
    if (call.ended)
        return;
    // msg must not be read when err is set. A timeout becomes 408, which dialFailed books on the
    // line; another transport error becomes 503.
    if (err)
        return self->dialFailed(call, err == ETIMEDOUT ? 408 : 503, NetText::error(err));
    if (msg->scode < 200) {
        // The far end may repeat 180 or send 183 after it, but the board hears of ringing once. A
        // 100 tells it nothing.
        if ((msg->scode == 180 || msg->scode == 183) && !call.ringingTold) {
            call.ringingTold = true;
            self->board->callRinging(call.port, call.id);
        }
        return;
    }
    const QString status = QStringLiteral("%1 %2").arg(msg->scode).arg(NetText::printable(msg->reason));
    // Two tries leave room for one challenge by a proxy (407) and one by the server behind it
    // (401). A third falls through to the plain refusal below.
    if ((msg->scode == 401 || msg->scode == 407) && call.authTries < 2) {
        // The far end asks who calls: the board's own credentials, once per challenge.
        const int refused = sip_auth_authenticate(self->auth, msg);
        if (!refused && self->sendInvite(call) == 0) {
            ++call.authTries;
            return;
        }
        return self->dialFailed(call, msg->scode,
                                status
                                    + (self->settings.password.isEmpty()
                                           ? QStringLiteral(" (a placa não tem senha: [sip] password)")
                                           : QStringLiteral(" (a senha da placa foi recusada)")));
    }
    if (msg->scode >= 300)
        return self->dialFailed(call, msg->scode, status);

    // Stopped first, so that the dial timeout cannot fail a call that has been answered.
    tmr_cancel(&call.dialTimer);
    // The 2xx brings the far end's tag, Contact and route, which the ACK and later requests need.
    const int dialogErr = sip_dialog_create(call.dialog, msg);
    // The ACK goes out before the SDP is judged, as the far end repeats its 200 OK until it gets
    // one. It carries the INVITE's CSeq number, and it is stateless because nothing answers an
    // ACK.
    sip_drequestf(nullptr, self->stack, false, "ACK", call.dialog, msg->cseq.num, self->auth, &contactOf, nullptr,
                  nullptr, "Content-Length: 0\r\n\r\n");
    QString why;
    if (dialogErr)
        why = QStringLiteral("o diálogo do 200 OK não foi criado: %1").arg(NetText::error(dialogErr));
    else if (call.media->takeAnswer(msg->mb, &why) != CallMedia::Verdict::Agreed)
        why = QStringLiteral("a resposta SDP não serve: %1").arg(why);
    call.answered = true;   // from now on its end is a BYE
    if (!why.isEmpty()) {
        const std::int16_t port = call.port;
        const std::uint64_t id = call.id;
        self->end(&call, why);
        // Told directly and not through dialFailed, which would book a 488 on the far end: here it
        // is our own verdict on its SDP.
        self->board->callFailed(port, id, {CallEnd::By::Line, 488, why, {}});
        return;
    }
    call.answeredNs = call.expectingSinceNs = CallMedia::nowNs();
    call.parties.to = NetText::printable(msg->to.auri);
    call.parties.peer = NetText::address(msg->src);
    call.peer = call.parties.to + QStringLiteral(" (") + call.parties.peer + QLatin1Char(')');
    self->owner->carry(call.port, call.id, call.media);
    qCDebug(lcSip).noquote() << QStringLiteral("porta %1: %2 atendeu em %3 ms; áudio em %4 ⇄ %5 (%6)")
                                    .arg(call.port.load())
                                    .arg(call.peer)
                                    .arg(double(call.answeredNs - call.invitedNs) / 1e6, 0, 'f', 1)
                                    .arg(call.media->localText(), call.media->remoteText(),
                                         QLatin1String(call.media->codec()));
    // False means that the board gave the call up while the answer was on its way. The far end has
    // already been acknowledged, so the call must be ended here.
    if (!self->board->callAnswered(call.port, call.id, call.parties))
        self->end(&call, QStringLiteral("a placa já desligou (BYE)"));
}

void SipLines::Loop::dialDue(void *arg)
{
    auto &call = *static_cast<Call *>(arg);
    call.loop->dialFailed(call, 408, QStringLiteral("ninguém atendeu em %1 s").arg(call.dialSeconds));
}

// The one way out for a call that was not answered. Several events can report the same failure,
// such as the timer and a late response, and the check on ended lets only the first through to the
// board.
void SipLines::Loop::dialFailed(Call &call, int code, const QString &why)
{
    if (call.ended)
        return;
    // Taken before end(), so that the report to the board does not rest on what end() leaves in
    // the call.
    const std::int16_t port = call.port;
    const std::uint64_t id = call.id;
    end(&call, QStringLiteral("a chamada não se completou: %1").arg(why));
    // Code 0 means that no SIP status was involved. It and 408 are booked on the line, others on
    // the far end: a 486 is the far end's, an unanswered dial ours.
    board->callFailed(port, id, {code == 408 || code == 0 ? CallEnd::By::Line : CallEnd::By::FarEnd, code, why, {}});
}

// The handler keeps a bare pointer to the call, so the media must stop calling it before the call
// is freed.
CallMedia::KeyHandler SipLines::Loop::keysOf(Call *c)
{
    // A key in the audio is found on the line clock's beat, which holds the lines' table: it
    // reaches the board from the SIP thread, as a key by INFO does.
    return [c](char key, KeySource source) {
        // Read while the call is known to exist. The posted task carries only these copies, as the
        // call may be over when it runs. An id of 0 means there is no call to report the key for.
        const std::uint64_t id = c->id;
        const std::int16_t port = c->port;
        if (!id)
            return;
        Loop *lines = c->loop;
        lines->loop.post([lines, port, id, key, source] {
            qCDebug(lcSip).noquote() << QStringLiteral("porta %1: tecla %2").arg(port).arg(QLatin1Char(key));
            lines->board->pressKey(port, id, key, source);
        });
    };
}
