// What the SIP lines do inside a call's dialog besides what libre's sessions do (BYE, INFO):
// re-INVITEs and UPDATEs, with the session timers of RFC 4028 they may carry.
#include "SipLinesLoop.h"

#include "NetText.h"
#include "SipChecks.h"
#include "SipLog.h"

namespace {

QString directionName(const CallMedia &media)
{
    return media.expectsAudio() ? QStringLiteral("áudio nos dois sentidos")
                                : QStringLiteral("em espera ou num sentido só: o silêncio do chamador não encerra a chamada");
}

} // namespace

bool SipLines::Loop::onDialogRequest(const sip_msg *msg)
{
    const bool invite = !pl_strcmp(&msg->met, "INVITE");
    const bool ack = !pl_strcmp(&msg->met, "ACK");
    const bool isUpdate = !pl_strcmp(&msg->met, "UPDATE");
    if (!(invite || ack || isUpdate) || !pl_isset(&msg->to.tag))
        return false;
    Call *call = dialogOf(msg);
    if (!call)
        return false;   // libre answers for dialogs it does not know
    if (invite)
        reinvite(*call, msg);
    else if (isUpdate)
        update(*call, msg);
    else if (call->reinviteReply && msg->cseq.num == call->reinviteCseq)
        ackOfReinvite(*call, msg);
    else
        return false;   // the ACK of the call's first 200 OK: libre's session takes it
    return true;
}

void SipLines::Loop::reinvite(Call &call, const sip_msg *msg)
{
    const auto refuse = [&](std::uint16_t code, const char *reason, const QString &why, const char *headers = "") {
        qCInfo(lcSip).noquote() << QStringLiteral("porta %1: re-INVITE recusado: %2 %3 (%4)")
                                       .arg(call.port.load())
                                       .arg(code)
                                       .arg(QLatin1String(reason), why);
        sip_treplyf(nullptr, nullptr, stack, msg, false, code, reason, "%sContent-Length: 0\r\n\r\n", headers);
    };
    if (!call.answered || call.reinviteReply)
        return refuse(500, "Server Internal Error", QStringLiteral("a oferta anterior ainda não terminou"), "Retry-After: 5\r\n");
    if (call.refresh)
        return refuse(491, "Request Pending", QStringLiteral("a placa renova a sessão agora"));
    if (!sip_dialog_rseq_valid(sipsess_dialog(call.sess), msg))
        return refuse(500, "Server Internal Error", QStringLiteral("CSeq fora de ordem"));
    const QStringList unsupported = SipChecks::unsupportedRequired(msg);
    if (!unsupported.isEmpty()) {
        const QByteArray header = QStringLiteral("Unsupported: %1\r\n").arg(unsupported.join(QStringLiteral(", "))).toLatin1();
        return refuse(420, "Bad Extension", QStringLiteral("Require: %1").arg(unsupported.join(QStringLiteral(", "))),
                      header.constData());
    }
    if (!takeTimer(call, msg, true))
        return;
    // A refused offer leaves the session in force as it was (RFC 3264 8).
    QString why;
    const bool offered = mbuf_get_left(msg->mb) > 0;
    if (offered && call.media->takeOffer(msg->mb, &why) != CallMedia::Verdict::Agreed)
        return refuse(488, "Not Acceptable Here", why);
    // Without an offer the 200 OK carries ours, and the ACK its answer (RFC 3261 14.2).
    mbuf *desc = nullptr;
    if (call.media->encode(&desc, !offered) != 0)
        return refuse(500, "Server Internal Error", QStringLiteral("SDP não pôde ser escrito"));
    sip_dialog_update(sipsess_dialog(call.sess), msg);
    const QByteArray contact = contactHeader(msg);
    const QByteArray timer = timerHeaders(call);
    mbuf *reply = nullptr;
    const int err = sip_treplyf(nullptr, &reply, stack, msg, true, 200, "OK",
                                "%b%sSupported: timer\r\n%bContent-Type: application/sdp\r\nContent-Length: %zu\r\n\r\n%b",
                                contact.constData(), std::size_t(contact.size()), kSipAllow, timer.constData(),
                                std::size_t(timer.size()), mbuf_get_left(desc), mbuf_buf(desc), mbuf_get_left(desc));
    mem_deref(desc);
    if (err) {
        mem_deref(reply);
        return;
    }
    call.expectingSinceNs = CallMedia::nowNs();
    call.reinviteCseq = msg->cseq.num;
    call.reinviteReply = reply;
    call.reinviteMsg = static_cast<const sip_msg *>(mem_ref(const_cast<sip_msg *>(msg)));
    call.reinviteOffered = !offered;
    call.reinviteSends = 0;
    if (msg->tp == SIP_TRANSP_UDP)
        tmr_start(&call.reinviteTimer, SIP_T1, &Loop::resendReinviteReply, &call);
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: re-INVITE aceito: %2 para %3, %4%5")
                                   .arg(call.port.load())
                                   .arg(QLatin1String(call.media->codec()), call.media->remoteText(),
                                        directionName(*call.media))
                                   .arg(offered ? QString() : QStringLiteral("; sem SDP, a oferta vai no 200 OK"));
}

void SipLines::Loop::resendReinviteReply(void *arg)
{
    auto &call = *static_cast<Call *>(arg);
    Loop *self = call.loop;
    const sip_msg *msg = call.reinviteMsg;
    if (!call.reinviteReply || !msg)
        return;
    if (++call.reinviteSends > 6) {   // 64 * T1 without an ACK (RFC 3261 13.3.1.4)
        const std::int16_t port = call.port;
        const std::uint64_t id = call.id;
        self->end(&call, QStringLiteral("o ACK do 200 OK do re-INVITE não veio"));
        self->board->farEndHangUp(port, id);
        return;
    }
    pl rport{};
    sa dst{};
    sip_reply_addr(&dst, msg, msg_param_exists(&msg->via.params, "rport", &rport) == 0);
    sip_send(self->stack, msg->sock, msg->tp, &dst, call.reinviteReply);
    tmr_start(&call.reinviteTimer, std::min<std::uint64_t>(SIP_T1 << call.reinviteSends, SIP_T2), &Loop::resendReinviteReply, &call);
}

void SipLines::Loop::stopReinviteReply(Call &call)
{
    tmr_cancel(&call.reinviteTimer);
    call.reinviteReply = static_cast<mbuf *>(mem_deref(call.reinviteReply));
    call.reinviteMsg = static_cast<const sip_msg *>(mem_deref(const_cast<sip_msg *>(call.reinviteMsg)));
}

void SipLines::Loop::ackOfReinvite(Call &call, const sip_msg *msg)
{
    const bool offered = call.reinviteOffered;
    stopReinviteReply(call);
    if (!offered)
        return;
    QString why;
    if (call.media->takeAnswer(msg->mb, &why) == CallMedia::Verdict::Agreed) {
        call.expectingSinceNs = CallMedia::nowNs();
        return;
    }
    const std::int16_t port = call.port;
    const std::uint64_t id = call.id;
    end(&call, QStringLiteral("a resposta SDP no ACK do re-INVITE não serve: %1").arg(why));
    board->farEndHangUp(port, id);
}

void SipLines::Loop::update(Call &call, const sip_msg *msg)
{
    const auto refuse = [&](std::uint16_t code, const char *reason, const QString &why, const char *headers = "") {
        qCInfo(lcSip).noquote() << QStringLiteral("porta %1: UPDATE recusado: %2 %3 (%4)")
                                       .arg(call.port.load())
                                       .arg(code)
                                       .arg(QLatin1String(reason), why);
        sip_treplyf(nullptr, nullptr, stack, msg, false, code, reason, "%sContent-Length: 0\r\n\r\n", headers);
    };
    if (!sip_dialog_rseq_valid(sipsess_dialog(call.sess), msg))
        return refuse(500, "Server Internal Error", QStringLiteral("CSeq fora de ordem"));
    const QStringList unsupported = SipChecks::unsupportedRequired(msg);
    if (!unsupported.isEmpty()) {
        const QByteArray header = QStringLiteral("Unsupported: %1\r\n").arg(unsupported.join(QStringLiteral(", "))).toLatin1();
        return refuse(420, "Bad Extension", QStringLiteral("Require: %1").arg(unsupported.join(QStringLiteral(", "))),
                      header.constData());
    }
    const bool offered = mbuf_get_left(msg->mb) > 0;
    // An offer while the INVITE's own is unanswered waits (RFC 3311 5.2).
    if (offered && !call.answered)
        return refuse(500, "Server Internal Error", QStringLiteral("a oferta do INVITE ainda não foi respondida"), "Retry-After: 5\r\n");
    if (!takeTimer(call, msg, true))
        return;
    QString why;
    if (offered && call.media->takeOffer(msg->mb, &why) != CallMedia::Verdict::Agreed)
        return refuse(488, "Not Acceptable Here", why);
    if (call.answered)
        call.sessionDueNs = std::max(call.sessionDueNs, CallMedia::nowNs());
    mbuf *desc = nullptr;
    if (offered && call.media->encode(&desc, false) != 0)
        return refuse(500, "Server Internal Error", QStringLiteral("SDP não pôde ser escrito"));
    const QByteArray contact = contactHeader(msg);
    const QByteArray timer = timerHeaders(call);
    sip_treplyf(nullptr, nullptr, stack, msg, false, 200, "OK", "%b%sSupported: timer\r\n%b%sContent-Length: %zu\r\n\r\n%b",
                contact.constData(), std::size_t(contact.size()), kSipAllow, timer.constData(), std::size_t(timer.size()),
                desc ? "Content-Type: application/sdp\r\n" : "", desc ? mbuf_get_left(desc) : std::size_t(0),
                desc ? mbuf_buf(desc) : nullptr, desc ? mbuf_get_left(desc) : std::size_t(0));
    mem_deref(desc);
    if (offered)
        call.expectingSinceNs = CallMedia::nowNs();
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: UPDATE aceito%2")
                                   .arg(call.port.load())
                                   .arg(offered ? QStringLiteral(": %1").arg(directionName(*call.media))
                                                : QStringLiteral(" (renova a sessão)"));
}

void SipLines::Loop::sendRefresh(Call &call)
{
    const std::int64_t interval = std::int64_t(call.sessionSeconds) * 1'000'000'000;
    call.sessionDueNs = CallMedia::nowNs() + interval / 2;
    if (call.refresh)
        return;
    if (!call.callerAllowsUpdate) {
        // Without UPDATE the refresh is a re-INVITE through libre's session, which carries
        // no Session-Expires: the timer stops on both sides (RFC 4028 7.4), the call goes on.
        mbuf *desc = nullptr;
        if (call.media->encode(&desc, true) == 0)
            sipsess_modify(call.sess, desc);
        mem_deref(desc);
        call.sessionSeconds = 0;
        qCInfo(lcSip).noquote() << QStringLiteral("porta %1: sessão renovada por re-INVITE; o chamador não aceita UPDATE, o temporizador para")
                                       .arg(call.port.load());
        return;
    }
    const int err = sip_drequestf(
        &call.refresh, stack, true, "UPDATE", sipsess_dialog(call.sess), 0, nullptr,
        [](enum sip_transp tp, const sa *src, const sa *, mbuf *mb, void *) {
            sip_contact contact{};
            sip_contact_set(&contact, kContactUser, src, tp);
            return mbuf_printf(mb, "%H", sip_contact_print, &contact);
        },
        [](int failure, const sip_msg *msg, void *arg) {
            auto &c = *static_cast<Call *>(arg);
            if (failure || !msg || msg->scode >= 300)
                qCWarning(lcSip).noquote() << QStringLiteral("porta %1: a renovação da sessão (UPDATE) falhou: %2")
                                                  .arg(c.port.load())
                                                  .arg(failure ? NetText::error(failure)
                                                               : QStringLiteral("%1 %2").arg(msg->scode).arg(NetText::printable(msg->reason)));
        },
        &call, "Session-Expires: %d;refresher=uas\r\nSupported: timer\r\nContent-Length: 0\r\n\r\n", call.sessionSeconds);
    if (err)
        qCWarning(lcSip).noquote() << QStringLiteral("porta %1: UPDATE não enviado: %2").arg(call.port.load()).arg(NetText::error(err));
}
