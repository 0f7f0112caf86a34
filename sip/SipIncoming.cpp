// The lines' calls: an INVITE taken (or refused, and why), rung on a free port, answered,
// hung up and ended, the calls watched for their refreshes and their silence, and the
// requests outside a call. Transports, start and finish are SipLines.cpp.
#include "SipLinesLoop.h"

#include "NetText.h"
#include "SipChecks.h"
#include "SipLog.h"

#include <algorithm>

SipLines::Loop::Call::~Call()
{
    tmr_cancel(&dialTimer);
    mem_deref(request);
    mem_deref(lookup);
    mem_deref(refresh);
    mem_deref(const_cast<sip_msg *>(invite));
    mem_deref(dialog);
}

bool SipLines::Loop::due(RateLimit &limit, const sip_msg *msg, const QString &counted, QString *since,
                         const QString &kind)
{
    std::int64_t count = 0;
    const QString source = NetText::host(msg->src).toString();
    if (!limit.admit(kind.isEmpty() ? source : source + QLatin1Char(' ') + kind, CallMedia::nowNs(), &count))
        return false;
    *since = count > 1 ? QStringLiteral("; %1 %2 de %3 nos últimos 10 s").arg(count).arg(counted, source) : QString();
    return true;
}

void SipLines::Loop::refuse(const sip_msg *msg, std::uint16_t code, const char *reason, const QString &why,
                            const QByteArray &headers, bool reply, const QString &kind)
{
    QString since;
    if (due(refusals, msg, QStringLiteral("recusadas"), &since, kind)) {
        qCInfo(lcSip).noquote() << QStringLiteral("%1 de %2 para %3 recusado: %4 %5 (%6)%7")
                                       .arg(NetText::printable(msg->met), NetText::address(msg->src),
                                            NetText::printable(msg->ruri))
                                       .arg(code)
                                       .arg(QLatin1String(reason), why, since);
    }
    if (!pl_strcmp(&msg->met, "INVITE") && !pl_isset(&msg->to.tag))
        counters->refusedInvite(code, draining);
    if (!reply || pl_strcmp(&msg->met, "ACK") == 0)
        return;
    sip_replyf(stack, msg, code, reason, "%bContent-Length: 0\r\n\r\n", headers.constData(),
               std::size_t(headers.size()));
}

std::unique_ptr<CallerAuth> SipLines::Loop::makeCallerAuth(const SipSettings &settings)
{
    if (settings.callerPassword.isEmpty())
        return nullptr;
    CallerAuth::Limits limits;
    limits.algorithms = settings.callerDigest;
    limits.failures = settings.callerAuthFailures;
    limits.lockoutSeconds = settings.callerAuthLockoutSeconds;
    return std::make_unique<CallerAuth>(settings.callerRealm, settings.callerPassword, limits);
}

bool SipLines::Loop::full() const
{
    if (int(calls.size()) >= ports)
        return true;
    for (std::int16_t p = 1; p <= ports; ++p) {
        if (!calls.count(p) && board->portFree(p))
            return false;
    }
    return true;
}

QByteArray SipLines::Loop::retryAfter() const
{
    return QStringLiteral("Retry-After: %1\r\n").arg(settings.retryAfterSeconds).toLatin1();
}

bool SipLines::Loop::onGuard(const sip_msg *msg, void *arg)
{
    auto *self = static_cast<Loop *>(arg);
    if (self->settings.allows(NetText::host(msg->src)))
        return self->dropFromStream(msg);
    // Nothing from outside allow reaches a call, a transaction or a port, in a dialog or not.
    self->refuse(msg, 403, "Forbidden", QStringLiteral("endereço fora de [sip] allow"));
    return true;
}

bool SipLines::Loop::onResponseGuard(const sip_msg *msg, void *arg)
{
    // A response from outside allow is dropped: no stranger answers the lines' requests.
    auto *self = static_cast<Loop *>(arg);
    return !self->settings.allows(NetText::host(msg->src)) || self->dropFromStream(msg);
}

SipLines::Loop::Call *SipLines::Loop::carrying(std::int16_t port, std::uint64_t id)
{
    const auto it = calls.find(port);
    return it != calls.end() && it->second->id == id ? it->second.get() : nullptr;
}

SipLines::Loop::Call *SipLines::Loop::dialogOf(const sip_msg *msg)
{
    const QByteArray callId(msg->callid.p, qsizetype(msg->callid.l));
    const auto [first, last] = byCallId.equal_range(callId);
    for (auto it = first; it != last; ++it) {
        Call *call = it->second;
        if (!call->ended && sip_dialog_cmp(call->dialog, msg))
            return call;
    }
    return nullptr;
}

SipLines::Loop::Call *SipLines::Loop::callOf(const sip_dialog *dialog, const QByteArray &callId)
{
    const auto [first, last] = byCallId.equal_range(callId);
    for (auto it = first; it != last; ++it) {
        if (!it->second->ended && it->second->dialog == dialog)
            return it->second;
    }
    return nullptr;
}

QByteArray SipLines::Loop::contactHeader(const sip_msg *msg) const
{
    sip_contact contact{};
    sip_contact_set(&contact, kContactUser, &msg->dst, msg->tp);
    char buf[256] = {};
    re_snprintf(buf, sizeof buf, "%H", sip_contact_print, &contact);
    return QByteArray(buf);
}

const sip_msg *SipLines::Loop::forDialog(const sip_msg *msg, const QString &label, bool tell)
{
    QString contact;
    if (!settings.natFix() || !SipChecks::contactElsewhere(msg, &contact))
        return static_cast<const sip_msg *>(mem_ref(const_cast<sip_msg *>(msg)));
    sip_msg *atSource = SipChecks::withContactAtSource(msg);
    if (tell)
        qCInfo(lcSip).noquote() << QStringLiteral("%1: o Contact %2 não é de onde o INVITE veio: as requisições da "
                                                  "chamada vão para %3 (%4)")
                                       .arg(label, contact, NetText::address(msg->src),
                                            settings.nat ? QStringLiteral("[sip] nat")
                                                         : QStringLiteral("[sip] rtp_latching"));
    return atSource ? atSource : static_cast<const sip_msg *>(mem_ref(const_cast<sip_msg *>(msg)));
}

QByteArray SipLines::Loop::timerHeaders(const Call &call) const
{
    if (!call.sessionSeconds)
        return {};
    // RFC 4028 9: with the caller refreshing, it must support timer, so the answer requires it.
    return QStringLiteral("Session-Expires: %1;refresher=%2\r\n%3")
        .arg(call.sessionSeconds)
        .arg(call.weRefresh ? QStringLiteral("uas") : QStringLiteral("uac"))
        .arg(call.weRefresh ? QString() : QStringLiteral("Require: timer\r\n"))
        .toLatin1();
}

bool SipLines::Loop::takeTimer(Call &call, const sip_msg *msg, bool stateful)
{
    const SipChecks::SessionTimer t = SipChecks::sessionTimer(msg);
    const auto reply = [&](std::uint16_t code, const char *reason, const QByteArray &headers, const QString &why) {
        if (stateful) {
            refuseInCall(call, msg, code, reason, why, headers);
        } else {
            refuse(msg, code, reason, why, headers);
        }
    };
    if (t.malformed) {
        reply(400, "Bad Request", {}, QStringLiteral("Session-Expires malformado"));
        return false;
    }
    if (t.seconds > 0 && t.seconds < settings.minSessionSeconds) {
        reply(422, "Session Interval Too Small",
              QStringLiteral("Min-SE: %1\r\n").arg(settings.minSessionSeconds).toLatin1(),
              QStringLiteral("Session-Expires de %1 s").arg(t.seconds));
        return false;
    }
    call.sessionSeconds = t.seconds;
    if (!t.seconds)
        return true;
    call.weRefresh = t.refresher == QLatin1String("uas") || (t.refresher.isEmpty() && !t.supported);
    const std::int64_t interval = std::int64_t(t.seconds) * 1'000'000'000;
    // We refresh at half the interval; the caller's refresh must come before the interval
    // less a third of it, at most 32 s (RFC 4028 10).
    call.sessionDueNs = CallMedia::nowNs()
        + (call.weRefresh ? interval / 2 : interval - std::min<std::int64_t>(32'000'000'000, interval / 3));
    return true;
}

void SipLines::Loop::incoming(const sip_msg *msg)
{
    // A session needs what every new INVITE carries; without it no port may ring, or the
    // operator would see a ring and a caller who gave up for a datagram that was never a call.
    if (!pl_isset(&msg->callid) || !pl_isset(&msg->from.auri) || !pl_isset(&msg->to.auri) || !pl_isset(&msg->from.tag)
        || pl_isset(&msg->to.tag) || pl_strcmp(&msg->cseq.met, "INVITE") != 0)
        return refuse(msg, 400, "Bad Request", QStringLiteral("faltam Call-ID, From com tag, To ou CSeq INVITE"));
    if (!sip_msg_hdr(msg, SIP_HDR_CONTACT))
        return refuse(msg, 400, "Bad Request", QStringLiteral("INVITE sem Contact"));
    QString why;
    if (!SipChecks::viaAnswerable(msg, &why)) {
        // Its answer goes back to where it came from: the Via cannot say where.
        refuse(msg, 400, "Bad Request", why, {}, false);
        if (sip_msg_hdr(msg, SIP_HDR_VIA))
            SipChecks::reply(stack, msg, 400, "Bad Request", "refused", true);
        return;
    }
    // Nothing rings for a caller who must and does not prove it knows the password.
    if (callerAuth) {
        QList<QByteArray> authorizations;
        for (const le *e = list_head(&msg->hdrl); e; e = e->next) {
            const auto *h = static_cast<const sip_hdr *>(e->data);
            if (h->id == SIP_HDR_AUTHORIZATION)
                authorizations << QByteArray(h->val.p, qsizetype(h->val.l));
        }
        const CallerAuth::Verdict v = callerAuth->check(QByteArray(msg->met.p, qsizetype(msg->met.l)),
                                                        QByteArray(msg->ruri.p, qsizetype(msg->ruri.l)), authorizations,
                                                        NetText::host(msg->src).toString(), CallMedia::nowNs());
        // Credentials refused are told apart from the challenge every caller gets first.
        if (!v.accepted())
            return refuse(msg, v.code(), v.code() == 403 ? "Forbidden" : "Unauthorized", v.why, v.headers, true,
                          authorizations.isEmpty() ? QString() : QStringLiteral("digest"));
    }
    QByteArray unsupported;
    if (SipChecks::lacksRequired(msg, &why, &unsupported))
        return refuse(msg, 420, "Bad Extension", why, unsupported);

    // sip:N@... is port N; any other user part takes the first idle port.
    std::int16_t wanted = 0;
    const QString user = NetText::printable(msg->uri.user);
    bool numeric = !user.isEmpty() && user.size() <= 5;
    for (QChar c : user)
        numeric = numeric && c.isDigit() && c.unicode() < 128;
    if (numeric) {
        const int n = user.toInt();
        if (n < 1 || n > ports)
            return refuse(msg, 404, "Not Found", QStringLiteral("a placa não tem a porta %1").arg(user));
        wanted = static_cast<std::int16_t>(n);
    }
    // A board that finishes, or has no port free, says so with 503: a proxy then tries
    // another board. A call to one port that is busy is 486, as on a line.
    if (draining)
        return refuse(msg, 503, "Service Unavailable", QStringLiteral("a placa está terminando"), retryAfter());
    // No socket is opened for a call that no port can take.
    std::int16_t free = 0;
    for (std::int16_t p = wanted ? wanted : 1; p <= (wanted ? wanted : ports) && !free; ++p) {
        if (!calls.count(p) && board->portFree(p))
            free = p;
    }
    if (!free && wanted)
        return refuse(msg, 486, "Busy Here", QStringLiteral("porta %1 ocupada").arg(wanted));
    if (!free)
        return refuse(msg, 503, "Service Unavailable", QStringLiteral("nenhuma porta livre"), retryAfter());

    auto call = std::make_shared<Call>();
    call->loop = this;
    call->peer =
        NetText::printable(msg->from.auri) + QStringLiteral(" (") + NetText::address(msg->src) + QLatin1Char(')');
    call->callId = QByteArray(msg->callid.p, qsizetype(msg->callid.l));
    call->parties = {NetText::printable(msg->from.auri), NetText::printable(msg->to.auri),
                     NetText::printable(msg->callid), NetText::address(msg->src)};
    call->invitedNs = CallMedia::nowNs();
    call->callerAllowsUpdate = SipChecks::allows(msg, "UPDATE");
    if (!takeTimer(*call, msg, false))
        return;
    Call *c = call.get();
    CallMedia::Options options = mediaOptions(msg->tp == SIP_TRANSP_TLS);
    // An INVITE without an offer gets ours in the 200 OK: SRTP, where the call may have it.
    options.offersSrtp = options.secureSignalling && options.encryption != CallMedia::Options::Encryption::None
        && mbuf_get_left(msg->mb) == 0;
    // A key in the audio is found on the line clock's beat, which holds the lines' table: it
    // reaches the board from the SIP thread, as a key by INFO does.
    call->media = CallMedia::create(msg->dst, options, keysOf(c));
    if (!call->media)
        return refuse(msg, 500, "Server Internal Error", QStringLiteral("sem memória para o áudio"));
    if (mbuf_get_left(msg->mb) > 0) {
        if (call->media->takeOffer(msg->mb, &why) != CallMedia::Verdict::Agreed)
            return refuse(msg, 488, "Not Acceptable Here", why);
    } else {
        call->offered = false;
    }
    if (!call->media->open(&why))
        return refuse(msg, 503, "Service Unavailable", why);

    const sip_msg *dialogMsg = forDialog(msg, call->peer, true);
    const int err = sip_dialog_accept(&call->dialog, dialogMsg);
    mem_deref(const_cast<sip_msg *>(dialogMsg));
    if (err)
        return refuse(msg, 500, "Server Internal Error",
                      QStringLiteral("o diálogo não foi criado: %1").arg(NetText::error(err)));
    call->invite = static_cast<const sip_msg *>(mem_ref(const_cast<sip_msg *>(msg)));
    call->inviteBranch = QByteArray(msg->via.branch.p, qsizetype(msg->via.branch.l));
    call->fromTag = QByteArray(msg->from.tag.p, qsizetype(msg->from.tag.l));
    call->inviteCseq = msg->cseq.num;
    // The dialog exists: only now may a port ring.
    const std::uint64_t id = ring(*call, wanted, free);
    if (!id) {
        qCInfo(lcSip).noquote() << QStringLiteral("INVITE de %1 recusado: %2")
                                       .arg(call->peer,
                                            wanted ? QStringLiteral("486 Busy Here (porta %1 ocupada)").arg(wanted)
                                                   : QStringLiteral("503 Service Unavailable (nenhuma porta livre)"));
        counters->refusedInvite(wanted ? 486 : 503, draining);
        if (wanted)
            refuseInvite(*call, 486, "Busy Here");
        else
            refuseInvite(*call, 503, "Service Unavailable", retryAfter());
        call->ended = true;
        call->media->close();
        if (dying.empty())
            loop.post([this] { reap(); });
        dying.push_back(std::move(call));
        return;
    }
    call->media->setLabel(QStringLiteral("porta %1").arg(call->port.load()));
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: chamada de %2, tocando; áudio em %3 ⇄ %4 (%5)")
                                   .arg(call->port.load())
                                   .arg(call->peer, call->media->localText(), call->media->remoteText(),
                                        QLatin1String(call->media->codec()));
    ringing(*call);
    byCallId.emplace(call->callId, call.get());
    calls[call->port] = std::move(call);
}

std::uint64_t SipLines::Loop::ring(Call &call, std::int16_t wanted, std::int16_t first)
{
    // The port found free comes first; another may have taken it meanwhile.
    const int maxRings = settings.maxRings;
    for (int i = 0; i < (wanted ? 1 : ports); ++i) {
        const auto p = static_cast<std::int16_t>(wanted ? wanted : (first - 1 + i) % ports + 1);
        if (calls.count(p))
            continue;
        // The port and the id are known before the board can answer: its answer is posted
        // here and runs after this returns.
        call.port = p;
        if (const std::uint64_t id = board->offerCall(p, maxRings, call.parties)) {
            call.id = id;
            return id;
        }
    }
    call.port = 0;
    return 0;
}

void SipLines::Loop::answer(std::int16_t port, std::uint64_t id)
{
    Call *call = carrying(port, id);
    if (!call || call->answered)
        return;
    mbuf *desc = nullptr;
    const int err = call->media->encode(&desc, !call->offered);
    if (!err) {
        const QByteArray sdp(reinterpret_cast<const char *>(mbuf_buf(desc)), qsizetype(mbuf_get_left(desc)));
        const QByteArray tail = recordRoutes(call->invite) + contactHeader(call->invite) + kSipAllow
                                + "Supported: timer\r\n" + timerHeaders(*call)
                                + "Content-Type: application/sdp\r\nContent-Length: " + QByteArray::number(sdp.size())
                                + "\r\n\r\n" + sdp;
        sendAnswer(call->invite, *call, 200, "OK", tail, !call->offered);
    }
    mem_deref(desc);
    if (err) {
        const QString how = QStringLiteral("a resposta 200 não pôde ser enviada");
        end(call, how);
        board->farEndHangUp(port, id, ending(*call, CallEnd::By::Line, 0, how));
        return;
    }
    call->answered = true;
    call->answeredNs = call->expectingSinceNs = CallMedia::nowNs();
    if (call->sessionSeconds)
        call->sessionDueNs = std::max(call->sessionDueNs, call->answeredNs);
    owner->carry(port, id, call->media);
    qCDebug(lcSip).noquote() << QStringLiteral("porta %1: atendida (200 OK para %2%3)")
                                   .arg(port)
                                   .arg(call->peer)
                                   .arg(call->sessionSeconds ? QStringLiteral("; Session-Expires %1 s, renova %2")
                                                                   .arg(call->sessionSeconds)
                                                                   .arg(call->weRefresh ? QStringLiteral("a placa")
                                                                                        : QStringLiteral("o chamador"))
                                                             : QString());
}

void SipLines::Loop::hangUp(std::int16_t port, std::uint64_t id)
{
    // A hang-up meant for a call that has ended is no concern of the call on the port now.
    Call *call = carrying(port, id);
    if (!call)
        return;
    if (call->answered) {
        end(call, QStringLiteral("a placa desligou (BYE)"));
    } else if (call->outgoing) {
        end(call, QStringLiteral("a placa desistiu da chamada (CANCEL)"));
    } else {
        // The board stopped ringing: the caller hears that nobody answers.
        refuseInvite(*call, 480, "Temporarily Unavailable");
        end(call, QStringLiteral("a placa deixou de tocar (480)"));
    }
}

void SipLines::Loop::end(Call *call, const QString &how)
{
    if (call->ended)
        return;
    call->ended = true;
    const std::int16_t port = call->port;
    // A call out not yet answered: libre sends its CANCEL.
    tmr_cancel(&call->dialTimer);
    call->request = static_cast<struct sip_request *>(mem_deref(call->request));
    call->lookup = static_cast<dns_query *>(mem_deref(call->lookup));
    owner->carry(port, call->id, nullptr);
    call->media->close();
    const QString figures = call->answered ? QStringLiteral("; ") + call->media->summary() : QString();
    if (call->answered) {
        const CallFigures carried = call->media->figures();
        counters->rtpLost.fetch_add(carried.lost, std::memory_order_relaxed);
        if (carried.packetsReceived > 1)
            counters->jitter.observe(carried.jitterMs / 1000.0);
    }
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: chamada %2 %3 encerrada: %4%5")
                                   .arg(port)
                                   .arg(call->outgoing ? QStringLiteral("para") : QStringLiteral("de"), call->peer, how,
                                        figures);
    if (call->answered) {
        // A 200 OK still unacknowledged: the caller who ended needs it no more; for our end
        // the BYE waits for its ACK (RFC 3261 15).
        Answer *pending = pendingAnswer(*call);
        if (call->callerEnded && pending) {
            const auto [first, last] = answers.equal_range(call->callId);
            for (auto it = first; it != last; ++it) {
                if (it->second.get() == pending) {
                    answers.erase(it);
                    break;
                }
            }
        } else if (!call->callerEnded && !pending) {
            sendBye(call->dialog, call->peer);
        }
    }
    recent.add(call->callId, call->inviteBranch, CallMedia::nowNs());
    // The call is freed after the handler that may be running for it returns.
    const auto [first, last] = byCallId.equal_range(call->callId);
    for (auto it = first; it != last; ++it) {
        if (it->second == call) {
            byCallId.erase(it);
            break;
        }
    }
    const auto it = calls.find(port);
    if (it != calls.end() && it->second.get() == call) {
        if (dying.empty())
            loop.post([this] { reap(); });
        dying.push_back(it->second);
        calls.erase(it);
    }
}

CallMedia::Options SipLines::Loop::mediaOptions(bool secureSignalling) const
{
    CallMedia::Options options;
    options.minPort = settings.rtpPortMin;
    options.maxPort = settings.rtpPortMax;
    options.latching = settings.rtpLatching;
    options.jitterMs = settings.jitterBufferMs;
    options.encryption = static_cast<CallMedia::Options::Encryption>(settings.mediaEncryption);
    options.secureSignalling = secureSignalling;
    options.counters = counters;
    return options;
}

CallEnd SipLines::Loop::ending(const Call &call, CallEnd::By by, int code, const QString &how)
{
    return {by, code, how, call.media ? call.media->figures() : CallFigures{}};
}

void SipLines::Loop::reap()
{
    dying.clear();
}

void SipLines::Loop::endAll()
{
    while (!calls.empty()) {
        Call *call = calls.begin()->second.get();
        refuseInvite(*call, 480, "Temporarily Unavailable");
        end(call, QStringLiteral("a biblioteca foi finalizada"));
    }
    reap();
}

void SipLines::Loop::watchCalls()
{
    tmr_start(&watch, 1000, [](void *arg) { static_cast<Loop *>(arg)->watchCalls(); }, this);
    const std::int64_t now = CallMedia::nowNs();
    recent.forget(now);
    const std::int64_t rtpLimit = std::int64_t(settings.rtpTimeoutSeconds) * 1'000'000'000;
    const std::int64_t ringLimit = std::int64_t(settings.ringTimeoutSeconds) * 1'000'000'000;
    std::vector<std::pair<Call *, QString>> gone;
    std::vector<Call *> unanswered, refreshes;
    for (auto &[port, call] : calls) {
        if (!call->answered) {
            // A call the board places has its own wait.
            if (!call->outgoing && ringLimit > 0 && now - call->invitedNs > ringLimit)
                unanswered.push_back(call.get());
            continue;
        }
        // A held call, or one whose caller does not send, is never silent; RTCP counts as
        // the caller being there.
        const std::int64_t last = std::max({call->media->lastHeardNs(), call->expectingSinceNs});
        if (rtpLimit > 0 && call->media->expectsAudio() && now - last > rtpLimit)
            gone.emplace_back(
                call.get(), QStringLiteral("RTP e RTCP em silêncio por mais de %1 s").arg(settings.rtpTimeoutSeconds));
        else if (call->sessionSeconds && now >= call->sessionDueNs) {
            if (call->weRefresh)
                refreshes.push_back(call.get());
            else
                gone.emplace_back(call.get(),
                                  QStringLiteral("o chamador não renovou a sessão em %1 s (Session-Expires)")
                                      .arg(call->sessionSeconds));
        }
    }
    for (Call *call : unanswered) {
        const std::int16_t port = call->port;
        const std::uint64_t id = call->id;
        refuseInvite(*call, 480, "Temporarily Unavailable");
        const QString how =
            QStringLiteral("ninguém atendeu em %1 s ([sip] ring_timeout, 480)").arg(settings.ringTimeoutSeconds);
        end(call, how);
        board->abandonCall(port, id, ending(*call, CallEnd::By::Line, 480, how));
    }
    for (auto &[call, how] : gone) {
        const std::int16_t port = call->port;
        const std::uint64_t id = call->id;
        end(call, how);
        board->farEndHangUp(port, id, ending(*call, CallEnd::By::Line, 0, how));
    }
    for (Call *call : refreshes)
        sendRefresh(*call);
}

bool SipLines::Loop::onOtherRequest(const sip_msg *msg)
{
    // Answered with no state kept: a flood of them costs no memory.
    if (!pl_strcmp(&msg->met, "OPTIONS")) {
        const QString user = NetText::printable(msg->uri.user);
        bool numeric = !user.isEmpty() && user.size() <= 5;
        for (QChar c : user)
            numeric = numeric && c.isDigit() && c.unicode() < 128;
        if (numeric && (user.toInt() < 1 || user.toInt() > ports)) {
            refuse(msg, 404, "Not Found", QStringLiteral("a placa não tem a porta %1").arg(user));
            return true;
        }
        // A proxy's probe: 503 tells it to send calls elsewhere for now.
        if (draining || full()) {
            refuse(msg, 503, "Service Unavailable",
                         draining ? QStringLiteral("a placa está terminando") : QStringLiteral("nenhuma porta livre"),
                         retryAfter());
            return true;
        }
        sip_replyf(stack, msg, 200, "OK", "%sAccept: application/sdp\r\nSupported: timer\r\nContent-Length: 0\r\n\r\n",
                   kSipAllow);
    } else {
        refuse(msg, 405, "Method Not Allowed", QStringLiteral("método que as linhas não têm"), QByteArray(kSipAllow));
    }
    return true;
}
