// What the SIP lines do when a call's offer changes: re-INVITEs and UPDATEs either way, with
// the session timers of RFC 4028 they may carry.
#include "SipLinesLoop.h"

#include "NetText.h"
#include "SipChecks.h"
#include "SipLog.h"

namespace {

// Words for the log alone; they change nothing in the call.
QString directionName(const CallMedia &media)
{
    return media.expectsAudio()
               ? QStringLiteral("áudio nos dois sentidos")
               : QStringLiteral("em espera ou num sentido só: o silêncio do chamador não encerra a chamada");
}

} // namespace

// Refuses one request inside a dialog and logs why; the call itself is not touched. The headers
// must be whole lines, each with its CRLF, such as "Retry-After: 5\r\n", because they are written
// as they are, just before Content-Length.
void SipLines::Loop::refuseInCall(const Call &call, const sip_msg *msg, std::uint16_t code, const char *reason,
                                  const QString &why, const QByteArray &headers)
{
    // pl_strcmp gives 0 for equal, so an INVITE is logged as a re-INVITE and other methods by
    // their own name.
    const QString method = pl_strcmp(&msg->met, "INVITE") ? NetText::printable(msg->met) : QStringLiteral("re-INVITE");
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: %2 recusado: %3 %4 (%5)")
                                   .arg(call.port.load())
                                   .arg(method)
                                   .arg(code)
                                   .arg(QLatin1String(reason), why);
    // Its transaction is kept: the same request again gets the same answer.
    sip_treplyf(nullptr, nullptr, stack, msg, false, code, reason, "%bContent-Length: 0\r\n\r\n", headers.constData(),
                std::size_t(headers.size()));
}

// Handles an INVITE within an existing call. The checks go from the state of the call to the
// request itself, and the media sees the offer only after they have passed. Success sends one 200
// OK, through sendAnswer, which is given whether the ACK must bring an SDP answer.
void SipLines::Loop::reinvite(Call &call, const sip_msg *msg)
{
    const auto refuse = [&](std::uint16_t code, const char *reason, const QString &why,
                            const QByteArray &headers = {}) { refuseInCall(call, msg, code, reason, why, headers); };
    // The same CSeq number marks a retransmission, which must get the same answer and not be taken
    // as a new offer. The answer to the call's first INVITE is left out of this.
    if (const Answer *pending = pendingAnswer(call)) {
        // The same re-INVITE again: its 200 OK goes again.
        if (pending->request->cseq.num == msg->cseq.num && pending->request != call.invite)
            return pending->send();
    }
    // Only one offer may be open at a time. While our last 200 OK waits for its ACK, the far end
    // is told to come back in five seconds.
    if (!call.answered || pendingAnswer(call))
        return refuse(500, "Server Internal Error", QStringLiteral("a oferta anterior ainda não terminou"),
                      QByteArray("Retry-After: 5\r\n"));
    // Both sides have sent a request at once. The 491 makes the far end try again later, while our
    // own goes on.
    if (call.refresh)
        return refuse(491, "Request Pending", QStringLiteral("a placa renova a sessão agora"));
    if (!inOrderAndSupported(call, msg))
        return;
    QString why;
    // The bare return relies on takeTimer having answered the request itself, as
    // inOrderAndSupported does.
    if (!takeTimer(call, msg, true))
        return;
    // A refused offer leaves the session in force as it was (RFC 3264 8).
    const bool offered = mbuf_get_left(msg->mb) > 0;
    if (offered && call.media->takeOffer(msg->mb, &why) != CallMedia::Verdict::Agreed)
        return refuse(488, "Not Acceptable Here", why);
    // Without an offer the 200 OK carries ours, and the ACK its answer (RFC 3261 14.2).
    mbuf *desc = nullptr;
    // The flag chooses between writing an offer (true) and an answer to the one just taken
    // (false).
    if (call.media->encode(&desc, !offered) != 0)
        return refuse(500, "Server Internal Error", QStringLiteral("SDP não pôde ser escrito"));
    const sip_msg *dialogMsg = forDialog(msg, QStringLiteral("porta %1").arg(call.port.load()), false);
    // A re-INVITE may move the far end's Contact. The dialog takes it over here, so that our later
    // requests go to the new address. The message from forDialog is ours to release, and the cast
    // is there because mem_deref takes a non-const pointer.
    sip_dialog_update(call.dialog, dialogMsg);
    mem_deref(const_cast<sip_msg *>(dialogMsg));
    const QByteArray sdp(reinterpret_cast<const char *>(mbuf_buf(desc)), qsizetype(mbuf_get_left(desc)));
    mem_deref(desc);
    sendAnswer(msg, call, 200, "OK",
               recordRoutes(msg) + contactHeader(msg) + kSipAllow + "Supported: timer\r\n" + timerHeaders(call)
                   + "Content-Type: application/sdp\r\nContent-Length: " + QByteArray::number(sdp.size()) + "\r\n\r\n"
                   + sdp,
               !offered);
    call.expectingSinceNs = CallMedia::nowNs();
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: re-INVITE aceito: %2 para %3, %4%5")
                                   .arg(call.port.load())
                                   .arg(QLatin1String(call.media->codec()), call.media->remoteText(),
                                        directionName(*call.media))
                                   .arg(offered ? QString() : QStringLiteral("; sem SDP, a oferta vai no 200 OK"));
}

// On false the refusal has already been sent, so a caller must only return: a second answer would
// be wrong. A CSeq behind the dialog's gets 500, and a required extension we lack gets 420 with
// the headers that lacksRequired filled in.
bool SipLines::Loop::inOrderAndSupported(const Call &call, const sip_msg *msg)
{
    if (!sip_dialog_rseq_valid(call.dialog, msg)) {
        refuseInCall(call, msg, 500, "Server Internal Error", QStringLiteral("CSeq fora de ordem"));
        return false;
    }
    QString why;
    QByteArray unsupported;
    if (SipChecks::lacksRequired(msg, &why, &unsupported)) {
        refuseInCall(call, msg, 420, "Bad Extension", why, unsupported);
        return false;
    }
    return true;
}

// Handles an UPDATE, which may carry a new offer or only refresh the session. Unlike a re-INVITE
// it gets no ACK, so its answer is a plain transaction reply with nothing left pending. Without an
// offer it is accepted even before the call is answered.
void SipLines::Loop::update(Call &call, const sip_msg *msg)
{
    const auto refuse = [&](std::uint16_t code, const char *reason, const QString &why,
                            const QByteArray &headers = {}) { refuseInCall(call, msg, code, reason, why, headers); };
    if (!inOrderAndSupported(call, msg))
        return;
    QString why;
    const bool offered = mbuf_get_left(msg->mb) > 0;
    // An offer while the INVITE's own is unanswered waits (RFC 3311 5.2).
    if (offered && !call.answered)
        return refuse(500, "Server Internal Error", QStringLiteral("a oferta do INVITE ainda não foi respondida"),
                      QByteArray("Retry-After: 5\r\n"));
    if (!takeTimer(call, msg, true))
        return;
    if (offered && call.media->takeOffer(msg->mb, &why) != CallMedia::Verdict::Agreed)
        return refuse(488, "Not Acceptable Here", why);
    if (call.answered)
        call.sessionDueNs = std::max(call.sessionDueNs, CallMedia::nowNs());
    mbuf *desc = nullptr;
    // Without an offer desc stays null, and the reply below then has no Content-Type and a length
    // of 0.
    if (offered && call.media->encode(&desc, false) != 0)
        return refuse(500, "Server Internal Error", QStringLiteral("SDP não pôde ser escrito"));
    const QByteArray contact = contactHeader(msg);
    const QByteArray timer = timerHeaders(call);
    sip_treplyf(nullptr, nullptr, stack, msg, false, 200, "OK",
                "%b%sSupported: timer\r\n%b%sContent-Length: %zu\r\n\r\n%b", contact.constData(),
                std::size_t(contact.size()), kSipAllow, timer.constData(), std::size_t(timer.size()),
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

// Refreshes the session from our side: by UPDATE when the caller allows it, otherwise by a
// re-INVITE that also ends the use of the timer. At most one refresh is under way, held in
// call.refresh.
void SipLines::Loop::sendRefresh(Call &call)
{
    const std::int64_t interval = std::int64_t(call.sessionSeconds) * 1'000'000'000;
    // Half the interval leaves time for another try before the session expires: with 1800 seconds
    // the next refresh is due in 900. It is set before the check below, so a refresh still under
    // way, or one that cannot be sent, does not come due again at once.
    call.sessionDueNs = CallMedia::nowNs() + interval / 2;
    if (call.refresh)
        return;
    const auto contact = [](enum sip_transp tp, const sa *src, const sa *, mbuf *mb, void *) {
        sip_contact c{};
        sip_contact_set(&c, kContactUser, src, tp);
        return mbuf_printf(mb, "%H", sip_contact_print, &c);
    };
    const auto answered = [](int failure, const sip_msg *msg, void *arg) {
        auto &c = *static_cast<Call *>(arg);
        // failure is looked at first, as there may be no message with it. Provisional answers
        // match neither branch and are ignored.
        if (failure || !msg || msg->scode >= 300) {
            const QString why = failure ? NetText::error(failure)
                                        : QStringLiteral("%1 %2")
                                              .arg(msg ? msg->scode : 0)
                                              .arg(msg ? NetText::printable(msg->reason) : QString());
            qCWarning(lcSip).noquote()
                << QStringLiteral("porta %1: a renovação da sessão falhou: %2").arg(c.port.load()).arg(why);
            // No answer, or one that says the dialog is gone (RFC 4028 10): the call is over.
            if (!c.ended && failure != ECONNABORTED && (failure || !msg || msg->scode == 408 || msg->scode == 481)) {
                const std::int16_t port = c.port;
                const std::uint64_t id = c.id;
                c.loop->end(&c, QStringLiteral("o chamador não respondeu à renovação da sessão (%1)").arg(why));
                c.loop->board->farEndHangUp(port, id);
            }
        } else if (msg->scode >= 200 && !pl_strcmp(&msg->cseq.met, "INVITE")) {
            c.loop->refreshAnswered(c, msg);
        }
    };
    int err = 0;
    if (!call.callerAllowsUpdate) {
        // Without UPDATE the refresh is a re-INVITE with our offer and no Session-Expires:
        // the timer stops on both sides (RFC 4028 7.4), the call goes on.
        mbuf *desc = nullptr;
        err = call.media->encode(&desc, true);
        if (!err)
            err = sip_drequestf(&call.refresh, stack, true, "INVITE", call.dialog, 0, nullptr, contact, answered, &call,
                                "%sContent-Type: application/sdp\r\nContent-Length: %zu\r\n\r\n%b", kSipAllow,
                                mbuf_get_left(desc), mbuf_buf(desc), mbuf_get_left(desc));
        mem_deref(desc);
        // The timer is given up only once the re-INVITE is on its way. After a failed send
        // sessionSeconds stays, and with it the session's timing.
        if (!err) {
            call.sessionSeconds = 0;
            qCInfo(lcSip).noquote() << QStringLiteral("porta %1: sessão renovada por re-INVITE; o chamador não aceita "
                                                      "UPDATE, o temporizador para")
                                           .arg(call.port.load());
        }
    } else {
        err = sip_drequestf(&call.refresh, stack, true, "UPDATE", call.dialog, 0, nullptr, contact, answered, &call,
                            "Session-Expires: %d;refresher=uas\r\nSupported: timer\r\nContent-Length: 0\r\n\r\n",
                            call.sessionSeconds);
    }
    if (err)
        qCWarning(lcSip).noquote()
            << QStringLiteral("porta %1: renovação não enviada: %2").arg(call.port.load()).arg(NetText::error(err));
}

// Finishes a refresh made by re-INVITE. The ACK goes first and in every case, with the CSeq number
// of the INVITE it confirms, because the far end would otherwise go on repeating its 200 OK.
void SipLines::Loop::refreshAnswered(Call &call, const sip_msg *msg)
{
    // A 2xx to our re-INVITE: its ACK, and the caller's answer to our offer.
    sip_drequestf(nullptr, stack, false, "ACK", call.dialog, msg->cseq.num, nullptr, nullptr, nullptr, nullptr,
                  "Content-Length: 0\r\n\r\n");
    QString why;
    // An ended call still had its ACK, but its SDP is no longer read. For a live one, an answer
    // that does not fit our offer leaves no agreed session, so the call is ended below.
    if (call.ended || call.media->takeAnswer(msg->mb, &why) == CallMedia::Verdict::Agreed)
        return;
    const std::int16_t port = call.port;
    const std::uint64_t id = call.id;
    const QString how = QStringLiteral("a resposta SDP ao re-INVITE da placa não serve: %1").arg(why);
    end(&call, how);
    board->farEndHangUp(port, id, ending(call, CallEnd::By::Line, 0, how));
}
