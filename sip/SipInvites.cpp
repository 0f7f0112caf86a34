// The server side of a call's INVITE, kept by the lines rather than by libre's sessions:
// its 180 and final answers, sent again until their ACK; CANCEL; and the requests that end
// or carry keys in the call (BYE, INFO). libre keeps each INVITE transaction 32 s after its
// answer on one timer list, which every new timer walks: at hundreds of calls a second that
// walk was most of a call's cost. Here nothing of a call outlives it but its Call-ID.
#include "SipLinesLoop.h"

#include "DtmfInfo.h"
#include "NetText.h"
#include "SipChecks.h"
#include "SipLog.h"

#include <memory>

namespace {

constexpr std::int64_t kAckWaitNs = std::int64_t(64) * SIP_T1 * 1'000'000;   // 64 T1

QByteArray text(const pl &p)
{
    return QByteArray(p.p, qsizetype(p.l));
}

} // namespace

QByteArray recordRoutes(const sip_msg *msg)
{
    QByteArray routes;
    for (const le *e = msg->hdrl.head; e; e = e->next) {
        const auto *h = static_cast<const sip_hdr *>(e->data);
        if (h->id == SIP_HDR_RECORD_ROUTE)
            routes += "Record-Route: " + text(h->val) + "\r\n";
    }
    return routes;
}

SipLines::Loop::Answer::~Answer()
{
    tmr_cancel(&timer);
    mem_deref(const_cast<sip_msg *>(request));
    mem_deref(dialog);
}

void SipLines::Loop::Answer::send() const
{
    // libre writes the headers a response copies, and the To tag the request was given.
    sip_replyf(loop->stack, request, code, reason.constData(), "%b", tail.constData(), std::size_t(tail.size()));
}

bool SipLines::Loop::onRequest(const sip_msg *msg)
{
    if (!pl_strcmp(&msg->met, "ACK")) {
        ack(msg);
        return true;
    }
    if (!pl_strcmp(&msg->met, "CANCEL")) {
        cancel(msg);
        return true;
    }
    const bool tagged = pl_isset(&msg->to.tag);
    const bool isInvite = !pl_strcmp(&msg->met, "INVITE");
    if (isInvite && !tagged) {
        if (!inviteAgain(msg) && !merged(msg))
            incoming(msg);
        return true;
    }
    const bool isUpdate = !pl_strcmp(&msg->met, "UPDATE");
    const bool isBye = !pl_strcmp(&msg->met, "BYE");
    const bool isInfo = !pl_strcmp(&msg->met, "INFO");
    if (!tagged || !(isInvite || isUpdate || isBye || isInfo))
        return onOtherRequest(msg);
    Call *call = dialogOf(msg);
    if (!call) {
        // A BYE sent again, its 200 lost: the call ended as the caller asked.
        if (isBye && recent.has(text(msg->callid)))
            sip_reply(stack, msg, 200, "OK");
        else
            refuse(msg, 481, "Call/Transaction Does Not Exist", QStringLiteral("nenhuma chamada com este diálogo"));
        return true;
    }
    if (isInvite)
        reinvite(*call, msg);
    else if (isUpdate)
        update(*call, msg);
    else if (isBye)
        bye(*call, msg);
    else
        info(*call, msg);
    return true;
}

bool SipLines::Loop::inviteAgain(const sip_msg *msg)
{
    const QByteArray callId = text(msg->callid);
    const QByteArray branch = text(msg->via.branch);
    // Its final answer, not yet acknowledged, goes again.
    const auto [firstAnswer, lastAnswer] = answers.equal_range(callId);
    for (auto it = firstAnswer; it != lastAnswer; ++it) {
        if (it->second->branch == branch) {
            it->second->send();
            return true;
        }
    }
    const auto [first, last] = byCallId.equal_range(callId);
    for (auto it = first; it != last; ++it) {
        Call *call = it->second;
        if (call->invite && call->inviteBranch == branch) {
            if (!call->answered)
                ringing(*call);
            return true;
        }
    }
    return recent.hasInvite(callId, branch);
}

bool SipLines::Loop::merged(const sip_msg *msg)
{
    const QByteArray fromTag = text(msg->from.tag);
    const auto [first, last] = byCallId.equal_range(text(msg->callid));
    for (auto it = first; it != last; ++it) {
        const Call *call = it->second;
        if (!call->ended && call->fromTag == fromTag && call->inviteCseq == msg->cseq.num) {
            refuse(msg, 482, "Loop Detected",
                   QStringLiteral("o INVITE da chamada da porta %1 chegou de novo por outro caminho")
                       .arg(call->port.load()));
            return true;
        }
    }
    return false;
}

void SipLines::Loop::ringing(Call &call)
{
    const QByteArray tail = recordRoutes(call.invite) + contactHeader(call.invite) + kSipAllow
        + "Supported: timer\r\nContent-Length: 0\r\n\r\n";
    sip_replyf(stack, call.invite, 180, "Ringing", "%b", tail.constData(), std::size_t(tail.size()));
}

SipLines::Loop::Answer *SipLines::Loop::sendAnswer(const sip_msg *request, const Call &call, std::uint16_t code,
                                                  const char *reason, const QByteArray &tail, bool offers)
{
    auto a = std::make_unique<Answer>();
    a->loop = this;
    a->callId = call.callId;
    a->branch = text(request->via.branch);
    a->request = static_cast<const sip_msg *>(mem_ref(const_cast<sip_msg *>(request)));
    if (code < 300)
        a->dialog = static_cast<sip_dialog *>(mem_ref(call.dialog));
    a->code = code;
    a->reason = reason;
    a->tail = tail;
    a->offers = offers;
    a->firstNs = CallMedia::nowNs();
    a->send();
    const bool udp = request->tp == SIP_TRANSP_UDP;
    // Over TCP and TLS nothing is sent again; a refusal's ACK is then left to pass.
    if (!udp && code >= 300)
        return nullptr;
    tmr_start(&a->timer, udp ? SIP_T1 : 64 * SIP_T1, &Loop::answerDue, a.get());
    Answer *kept = a.get();
    answers.emplace(call.callId, std::move(a));
    return kept;
}

void SipLines::Loop::refuseInvite(Call &call, std::uint16_t code, const char *reason, const QByteArray &headers)
{
    if (call.invite && !call.answered)
        sendAnswer(call.invite, call, code, reason, headers + "Content-Length: 0\r\n\r\n", false);
}

SipLines::Loop::Answer *SipLines::Loop::pendingAnswer(const Call &call)
{
    const auto [first, last] = answers.equal_range(call.callId);
    for (auto it = first; it != last; ++it) {
        if (it->second->dialog && it->second->dialog == call.dialog)
            return it->second.get();
    }
    return nullptr;
}

void SipLines::Loop::answerDue(void *arg)
{
    auto *a = static_cast<Answer *>(arg);
    Loop *self = a->loop;
    if (a->request->tp == SIP_TRANSP_UDP && CallMedia::nowNs() - a->firstNs < kAckWaitNs) {
        a->send();
        ++a->sends;
        tmr_start(&a->timer, std::min<std::uint64_t>(std::uint64_t(SIP_T1) << a->sends, SIP_T2), &Loop::answerDue, a);
        return;
    }
    // 64 T1 without an ACK.
    std::unique_ptr<Answer> gone;
    const auto [first, last] = self->answers.equal_range(a->callId);
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == a) {
            gone = std::move(it->second);
            self->answers.erase(it);
            break;
        }
    }
    if (!gone || gone->code >= 300)
        return;
    // A 200 OK never acknowledged: the session ends with a BYE (RFC 3261 13.3.1.4).
    if (Call *call = self->callOf(gone->dialog, gone->callId)) {
        const std::int16_t port = call->port;
        const std::uint64_t id = call->id;
        const QString how = QStringLiteral("o ACK do 200 OK não veio em 32 s");
        self->end(call, how);
        self->board->farEndHangUp(port, id, ending(*call, CallEnd::By::Line, 0, how));
    } else {
        self->sendBye(gone->dialog, NetText::address(gone->request->src));
    }
}

void SipLines::Loop::ack(const sip_msg *msg)
{
    const QByteArray branch = text(msg->via.branch);
    const auto [first, last] = answers.equal_range(text(msg->callid));
    for (auto it = first; it != last; ++it) {
        const Answer &a = *it->second;
        // A refusal's ACK is of the INVITE's transaction; a 200 OK's, of the dialog.
        const bool match = a.code >= 300 ? a.branch == branch
                                         : sip_dialog_cmp(a.dialog, msg) && msg->cseq.num == a.request->cseq.num;
        if (match) {
            const std::unique_ptr<Answer> done = std::move(it->second);
            answers.erase(it);
            acknowledged(*done, msg);
            return;
        }
    }
    // Nothing waits for it: an ACK sent again, or of a refusal kept by no one.
}

void SipLines::Loop::acknowledged(Answer &answer, const sip_msg *msg)
{
    if (answer.code >= 300)
        return;
    Call *call = callOf(answer.dialog, answer.callId);
    if (!call) {
        // The call ended while its 200 OK awaited this: its BYE goes now (RFC 3261 15).
        sendBye(answer.dialog, NetText::address(answer.request->src));
        return;
    }
    const bool first = call->invite == answer.request;
    if (first) {
        call->invite = static_cast<const sip_msg *>(mem_deref(const_cast<sip_msg *>(call->invite)));
        qCDebug(lcSip).noquote() << QStringLiteral("porta %1: ACK recebido").arg(call->port.load());
    }
    if (!answer.offers)
        return;
    QString why;
    if (call->media->takeAnswer(msg->mb, &why) == CallMedia::Verdict::Agreed) {
        call->expectingSinceNs = CallMedia::nowNs();
        return;
    }
    const std::int16_t port = call->port;
    const std::uint64_t id = call->id;
    const QString how = (first ? QStringLiteral("a resposta SDP no ACK não serve: %1")
                               : QStringLiteral("a resposta SDP no ACK do re-INVITE não serve: %1"))
                            .arg(why);
    end(call, how);
    board->farEndHangUp(port, id, ending(*call, CallEnd::By::Line, 0, how));
}

void SipLines::Loop::cancel(const sip_msg *msg)
{
    const QByteArray callId = text(msg->callid);
    const QByteArray branch = text(msg->via.branch);
    Call *call = nullptr;
    const auto [first, last] = byCallId.equal_range(callId);
    for (auto it = first; it != last && !call; ++it) {
        if (!it->second->ended && it->second->invite && it->second->inviteBranch == branch)
            call = it->second;
    }
    const sip_msg *invite = call ? call->invite : nullptr;
    if (!invite) {
        // The INVITE has had its final answer: the CANCEL changes nothing (RFC 3261 9.2).
        const auto [firstAnswer, lastAnswer] = answers.equal_range(callId);
        for (auto it = firstAnswer; it != lastAnswer && !invite; ++it) {
            if (it->second->branch == branch)
                invite = it->second->request;
        }
    }
    if (!invite)
        return refuse(msg, 481, "Call/Transaction Does Not Exist", QStringLiteral("nenhuma chamada a cancelar"));
    // Its 200 has the To tag of the INVITE's answers.
    SipChecks::reply(stack, msg, 200, "OK", SipChecks::libreTag(invite));
    if (!call || call->answered)
        return;
    call->callerEnded = true;
    refuseInvite(*call, 487, "Request Terminated");
    const std::int16_t port = call->port;
    const std::uint64_t id = call->id;
    const QString how = QStringLiteral("o chamador desistiu (CANCEL)");
    end(call, how);
    const CallEnd gone = ending(*call, CallEnd::By::FarEnd, 487, how);
    if (!board->abandonCall(port, id, gone))
        board->farEndHangUp(port, id, gone);
}

void SipLines::Loop::bye(Call &call, const sip_msg *msg)
{
    if (!sip_dialog_rseq_valid(call.dialog, msg)) {
        sip_reply(stack, msg, 500, "Server Internal Error");
        return;
    }
    sip_reply(stack, msg, 200, "OK");
    call.callerEnded = true;
    const bool answered = call.answered;
    // A BYE before the answer ends the INVITE too.
    refuseInvite(call, 487, "Request Terminated");
    const std::int16_t port = call.port;
    const std::uint64_t id = call.id;
    const QString how =
        answered ? QStringLiteral("o chamador desligou (BYE)") : QStringLiteral("o chamador desistiu (BYE)");
    end(&call, how);
    const CallEnd gone = ending(call, CallEnd::By::FarEnd, answered ? 0 : 487, how);
    if (answered || !board->abandonCall(port, id, gone))
        board->farEndHangUp(port, id, gone);
}

void SipLines::Loop::sendBye(sip_dialog *dialog, const QString &peer)
{
    // The request looks after itself until its answer, or until the lines close; one that
    // gets none is said, since the far end may still think itself in the call.
    struct Bye {
        QString peer;
    };
    auto *bye = new Bye{peer};
    const int err = sip_drequestf(nullptr, stack, true, "BYE", dialog, 0, nullptr, nullptr,
                                  [](int e, const sip_msg *msg, void *arg) {
                                      std::unique_ptr<Bye> sent(static_cast<Bye *>(arg));
                                      if (e == ECONNABORTED || (!e && msg && msg->scode < 300))
                                          return;
                                      qCWarning(lcSip).noquote()
                                          << QStringLiteral("o BYE da placa para %1 ficou sem resposta certa: %2; "
                                                            "o outro lado pode não saber que a chamada acabou")
                                                 .arg(sent->peer, e ? NetText::error(e)
                                                                    : QStringLiteral("%1 %2")
                                                                          .arg(msg->scode)
                                                                          .arg(NetText::printable(msg->reason)));
                                  },
                                  bye, "Content-Length: 0\r\n\r\n");
    if (err) {
        delete bye;
        qCWarning(lcSip).noquote() << QStringLiteral("BYE para %1 não enviado: %2").arg(peer, NetText::error(err));
    }
}

void SipLines::Loop::info(Call &call, const sip_msg *msg)
{
    if (!sip_dialog_rseq_valid(call.dialog, msg)) {
        sip_reply(stack, msg, 500, "Server Internal Error");
        return;
    }
    const QString type = NetText::printable(msg->ctyp.type) + QLatin1Char('/') + NetText::printable(msg->ctyp.subtype);
    const QByteArray body(reinterpret_cast<const char *>(mbuf_buf(msg->mb)), qsizetype(mbuf_get_left(msg->mb)));
    const auto key = dtmfFromInfo(type, body);
    if (!key) {
        sip_reply(stack, msg, 415, "Unsupported Media Type");
        return;
    }
    sip_reply(stack, msg, 200, "OK");
    qCDebug(lcSip).noquote()
        << QStringLiteral("porta %1: tecla %2 (INFO)").arg(call.port.load()).arg(QLatin1Char(*key));
    board->pressKey(call.port, call.id, *key, KeySource::Info);
}

bool SipLines::Loop::onResponse(const sip_msg *msg, void *arg)
{
    // A 200 OK to our re-INVITE sent again: our ACK was lost; it goes again.
    auto *self = static_cast<Loop *>(arg);
    const bool inviteOk = pl_strcmp(&msg->cseq.met, "INVITE") == 0 && msg->scode >= 200 && msg->scode < 300;
    if (Call *call = inviteOk ? self->dialogOf(msg) : nullptr) {
        sip_drequestf(nullptr, self->stack, false, "ACK", call->dialog, msg->cseq.num, nullptr, nullptr, nullptr,
                      nullptr, "Content-Length: 0\r\n\r\n");
        return true;
    }
    // Any other answer comes after libre's transactions let it pass: it answers nothing the
    // lines have in progress. Said in the board's log as a refusal is, not by libre on stderr.
    QString since;
    if (self->due(self->strays, msg, QStringLiteral("descartadas"), &since)) {
        qCInfo(lcSip).noquote() << QStringLiteral("resposta %1 %2 (%3) de %4 descartada: "
                                                  "não responde a nada em curso%5")
                                       .arg(msg->scode)
                                       .arg(NetText::printable(msg->reason), NetText::printable(msg->cseq.met),
                                            NetText::address(msg->src), since);
    }
    return true;
}
