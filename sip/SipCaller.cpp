/*
 * Places the calls of a plan from one libre stack and gathers a result for each. run starts a
 * LibreLoop and waits on allEnded, while the loop's thread does setup, the SIP callbacks and the
 * timer's tick. setup opens the media and sends the first INVITE; tick sends the rest on a ramp
 * and gives placed calls their 20 ms beats. However a call finishes, it passes through ended, and
 * the last one wakes run. Nothing here is locked: the loop's thread alone works on the sessions
 * until stop has joined it.
 */
#include "SipCaller.h"

#include "CallMedia.h"
#include "LineBackend.h"
#include "LibreLoop.h"
#include "NetText.h"
#include "SipTls.h"

#include <QByteArray>
#include <QHostAddress>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>

#include "Libre.h"

namespace {

constexpr std::int64_t kFrameNs = 20'000'000;
constexpr std::int64_t kKeyGapNs = 300'000'000;      // from one key to the next
constexpr int kInBandToneSamples = 800;               // 100 ms of tone per key


} // namespace

namespace {

struct Caller;

// Libre's callbacks get a bare pointer to this, so it must stay at its address until finish has
// dropped the session. A call moves from placed to result.answered, perhaps to waiting with
// byeSentNs set, and then to ended, which is final.
struct Session {
    Caller *caller = nullptr;
    int number = 0;
    sipsess *sess = nullptr;
    std::unique_ptr<CallMedia> media;
    bool ended = false;
    std::int64_t invitedNs = 0;
    std::int64_t answeredNs = 0;
    std::size_t said = 0;
    int keysSent = 0;
    std::int64_t nextKeyNs = 0;
    std::vector<std::int16_t> tone;   // the in-band key being sent
    std::size_t toneAt = 0;
    std::int64_t nextFrameNs = 0;     // its packets' own beat
    bool placed = false;              // its INVITE went out
    bool heardAnything = false;       // any response to the INVITE
    QByteArray callId;                // of its dialog, once answered
    std::int64_t byeSentNs = 0;       // our BYE went, and its answer is awaited
    SipCaller::Result result;
};

struct Caller;
Caller *traced = nullptr;   // the caller whose stack's messages the trace handler sees (one a process)

struct Caller {
    LibreLoop loop;
    SipCaller::Plan plan;
    std::function<void(const QString &)> report;
    ::sip *stack = nullptr;
    sipsess_sock *sock = nullptr;
    tls *tlsContext = nullptr;
    tmr pace{};
    std::vector<std::shared_ptr<Session>> sessions;
    // Sessions made and not yet ended; allEnded is set when it comes down to 0.
    int active = 0;
    std::size_t placed = 0;           // INVITEs sent so far, in order
    std::int64_t startNs = 0;
    QByteArray target, fromUri;
    QString failure;
    bool bufferSized = false;
    std::promise<void> allEnded;

    void say(Session &s, const QString &what) { report(QStringLiteral("chamada %1: %2").arg(s.number).arg(what)); }
    bool setup(QString *error);
    bool placeDue(std::int64_t now);
    void sizeBuffer(const sip_msg *msg);
    void finish();
    void ended(Session &s);
    void hangUp(Session &s, const QString &by);
    void tick();
    // One 20 ms beat of a call: give up, hang up, press a key, send a packet.
    void beat(Session &s, std::int64_t now);
    void sendKey(Session &s, char key);

    // Responses as they come, for the answers to our BYEs (libre's sessions send them and say nothing of them).
    static void onTrace(bool tx, sip_transp tp, const sa *src, const sa *dst, const std::uint8_t *packet,
                        std::size_t length, void *arg);
    static void onProgress(const sip_msg *msg, void *arg);
    static int onAnswer(const sip_msg *msg, void *arg);
    static void onEstablished(const sip_msg *msg, void *arg);
    static void onClose(int err, const sip_msg *msg, void *arg);
};

// Runs on the loop's thread. It can return early without undoing anything, because LibreLoop calls
// finish after a failed setup too.
bool Caller::setup(QString *error)
{
    const auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    const QByteArray to = NetText::requestUri(plan.to);
    pl whole{};
    pl_set_str(&whole, to.constData());
    uri peerUri{};
    if (uri_decode(&peerUri, &whole) != 0
        || (pl_strcasecmp(&peerUri.scheme, "sip") != 0 && pl_strcasecmp(&peerUri.scheme, "sips") != 0))
        return fail(QStringLiteral("%1 não é um URI SIP (sip:1@127.0.0.1:5060)").arg(plan.to));
    pl transport{};
    const bool secure = pl_strcasecmp(&peerUri.scheme, "sips") == 0
        || (msg_param_decode(&peerUri.params, "transport", &transport) == 0 && pl_strcasecmp(&transport, "tls") == 0);
    if (plan.srtp && !secure)
        return fail(QStringLiteral("SRTP só com sips: (TLS): a chave viaja no SDP"));
    sa peer{};
    // Without a port in the URI, sips or transport=tls means 5061 and plain sip 5060.
    if (sa_set(&peer, &peerUri.host, peerUri.port ? peerUri.port : (secure ? 5061 : 5060)) != 0)
        return fail(
            QStringLiteral("%1: o endereço deve ser um IP (127.0.0.1, [::1])").arg(NetText::printable(peerUri.host)));
    sa local{};
    if (!plan.local.isEmpty()) {
        const QByteArray text = plan.local.toUtf8();
        if (sa_decode(&local, text.constData(), std::size_t(text.size())) != 0)
            return fail(QStringLiteral("--local %1 não é endereço:porta").arg(plan.local));
    } else if (!NetText::sourceFor(peer, &local)) {
        return fail(QStringLiteral("nenhum caminho até %1").arg(NetText::printable(peerUri.host)));
    }

    // Hash tables for the calls of a load: libre keeps each transaction 32 s after its answer.
    int err = sip_alloc(&stack, nullptr, 4096, 1024, 256, "softboard-call", nullptr, nullptr);
    if (!err)
        err = sip_transp_add(stack, SIP_TRANSP_UDP, &local);
    if (!err && secure) {
        SipTls::Options o;
        o.ca = plan.tlsCa;
        o.host = NetText::printable(peerUri.host);
        QString why;
        tlsContext = SipTls::make(o, &why);
        if (!tlsContext)
            return fail(why);
        err = sip_transp_add(stack, SIP_TRANSP_TLS, &local, tlsContext);
    }
    if (!err)
        sip_set_trace_handler(stack, &Caller::onTrace);
    // onTrace is registered without an argument, so it finds its caller here.
    traced = this;
    // Outgoing calls need this socket as well; an INVITE that comes in is turned away with 486.
    if (!err)
        err = sipsess_listen(&sock, stack, 2048, [](const sip_msg *msg, void *arg) {
            sip_treply(nullptr, static_cast<Caller *>(arg)->stack, msg, 486, "Busy Here");
        }, this);
    sa bound{};
    if (!err)
        err = sip_transp_laddr(stack, &bound, secure ? SIP_TRANSP_TLS : SIP_TRANSP_UDP, &peer);
    if (err)
        return fail(QStringLiteral("SIP em %1: %2").arg(NetText::address(local), NetText::error(err)));
    char from[128] = {};
    re_snprintf(from, sizeof from, "sip:softboard-call@%J", &bound);
    sa mediaHost = bound;
    sa_set_port(&mediaHost, 0);

    for (int i = 1; i <= plan.calls; ++i) {
        auto s = std::make_shared<Session>();
        s->caller = this;
        s->number = i;
        Session *raw = s.get();
        CallMedia::Options options;
        options.minPort = plan.rtpPortMin;
        options.maxPort = plan.rtpPortMax;
        options.events = plan.keyMode != SipCaller::KeyMode::InBand;
        options.label = QStringLiteral("chamada %1").arg(i);
        options.secureSignalling = secure;
        if (plan.srtp) {
            options.encryption = CallMedia::Options::Encryption::Required;
            options.offersSrtp = true;
        }
        s->media = CallMedia::create(mediaHost, options, {});
        QString why;
        if (!s->media)
            return fail(QStringLiteral("sem memória para o áudio"));
        if (!s->media->open(&why))
            return fail(why);
        (void)raw;
        sessions.push_back(std::move(s));
        ++active;
    }
    target = to;
    fromUri = from;
    // The INVITEs go out on a ramp, so that the answers of many calls never come at once; and
    // the calls' packets are spread over the 20 ms, a millisecond apart, so that the loop is
    // never busy sending for long while packets arrive.
    startNs = CallMedia::nowNs();
    // Call 1 starts 1 ms in, call 19 at 19 ms, and calls 20 and 21 at 0 and 1 ms again.
    for (auto &s : sessions)
        s->nextFrameNs = startNs + std::int64_t(s->number % 20) * 1'000'000;
    if (!placeDue(startNs))
        return fail(failure);
    tmr_start(&pace, 1, [](void *arg) { static_cast<Caller *>(arg)->tick(); }, this);
    return true;
}

bool Caller::placeDue(std::int64_t now)
{
    // At the start this is 1, and it grows by one with each 1/InvitesPerSecond of a second, up to
    // the number of sessions. A late tick therefore sends all the INVITEs that have fallen due.
    const auto due = std::min<std::size_t>(
        sessions.size(), std::size_t((now - startNs) * SipCaller::InvitesPerSecond / 1'000'000'000) + 1);
    for (; placed < due; ++placed) {
        Session &s = *sessions[placed];
        mbuf *offer = nullptr;
        int err = s.media->encode(&offer, true);
        // Taken before sending: setupMs and both the no-answer and give-up limits count from here.
        s.invitedNs = CallMedia::nowNs();
        s.placed = true;
        if (!err)
            err = sipsess_connect(&s.sess, sock, target.constData(), "softboard-call", fromUri.constData(),
                                  "softboard-call", nullptr, 0, "application/sdp", offer, nullptr, nullptr, false,
                                  nullptr, &Caller::onAnswer, &Caller::onProgress, &Caller::onEstablished, nullptr,
                                  nullptr, &Caller::onClose, &s, nullptr);
        // Drops our own reference to the offer whether or not the connect worked; mem_deref
        // accepts null if encode made none.
        mem_deref(offer);
        if (err) {
            failure = QStringLiteral("INVITE para %1: %2").arg(plan.to, NetText::error(err));
            // A first INVITE that cannot be sent fails the whole run; a later failure ends only
            // its own call.
            if (placed == 0)
                return false;
            s.result.reason = failure;
            say(s, failure);
            ended(s);
            continue;
        }
        say(s, QStringLiteral("INVITE para %1, áudio em %2").arg(plan.to, s.media->localText()));
    }
    return true;
}

void Caller::sizeBuffer(const sip_msg *msg)
{
    // The answers of many calls may come close together: the SIP socket holds them all.
    if (bufferSized || !msg || msg->tp != SIP_TRANSP_UDP || !msg->sock)
        return;
    bufferSized = true;
    // 10 calls ask for 40960 bytes and get the floor of 262144; 100 calls get 409600; 2000 would
    // ask for 8192000 and get the ceiling of 4194304.
    udp_sockbuf_set(static_cast<udp_sock *>(msg->sock),
                    std::clamp(int(sessions.size()) * 4096, 256 * 1024, 4 * 1024 * 1024));
}

// Releases users before what they use: the timer and the trace first, so that neither runs on
// half-freed state, then the sessions, their socket, the stack and its TLS context. The pointers
// may be null after a failed setup, and the Session objects stay for run to read.
void Caller::finish()
{
    tmr_cancel(&pace);
    traced = nullptr;
    for (auto &s : sessions)
        s->sess = static_cast<sipsess *>(mem_deref(s->sess));
    sock = static_cast<sipsess_sock *>(mem_deref(sock));
    if (stack)
        sip_close(stack, true);
    stack = static_cast<::sip *>(mem_deref(stack));
    tlsContext = static_cast<tls *>(mem_deref(tlsContext));
}

void Caller::ended(Session &s)
{
    // Several paths can reach here for one call; counting it twice would bring active to 0 too
    // early.
    if (s.ended)
        return;
    s.ended = true;
    s.byeSentNs = 0;
    s.media->close();
    s.result.packetsSent = s.media->packetsSent();
    s.result.received = s.media->received();
    if (--active == 0)
        allEnded.set_value();
}

// Ends the call from our side. An unanswered call is over at once; an answered one with a known
// Call-ID stays open until onTrace sees the answer to its BYE or beat stops waiting, so that
// result.byeUnanswered can be told.
void Caller::hangUp(Session &s, const QString &by)
{
    s.result.hungUpBy = by;
    // Must come before the release below, after which the dialog can no longer be asked.
    if (s.result.answered && s.sess)
        s.callId = sip_dialog_callid(sipsess_dialog(s.sess));
    s.sess = static_cast<sipsess *>(mem_deref(s.sess));   // BYE, or CANCEL while it rings
    say(s, s.result.answered ? QStringLiteral("desligou (BYE)") : QStringLiteral("desistiu (CANCEL)"));
    if (!s.result.answered || s.callId.isEmpty()) {
        ended(s);
        return;
    }
    // The call ends when the BYE is answered, or once it is clear that nobody will answer.
    s.media->close();
    s.byeSentNs = CallMedia::nowNs();
}

void Caller::onTrace(bool tx, sip_transp, const sa *, const sa *, const std::uint8_t *packet, std::size_t length,
                     void *)
{
    // 12 bytes are what a status line needs up to its code and the space after it, as in "SIP/2.0
    // 200 ". Messages we send and requests are passed over.
    if (tx || !traced || length < 12 || std::memcmp(packet, "SIP/2.0 ", 8) != 0)
        return;
    // libre's message keeps a reference to its buffer: one of libre's own.
    mbuf *mb = mbuf_alloc(length);
    sip_msg *msg = nullptr;
    // Writing leaves the position at the end, so it goes back to 0 before decoding.
    const bool decoded = mb && mbuf_write_mem(mb, packet, length) == 0 && (mb->pos = 0, sip_msg_decode(&msg, mb) == 0);
    mem_deref(mb);
    if (!decoded)
        return;
    // A 1xx does not settle a BYE, so only final responses count. A 200 gives byeUnanswered false,
    // while a 481 ends the call just the same but gives true.
    if (msg->scode >= 200 && !pl_strcmp(&msg->cseq.met, "BYE")) {
        const QByteArray callId(msg->callid.p, qsizetype(msg->callid.l));
        for (auto &s : traced->sessions) {
            if (s->byeSentNs && !s->ended && s->callId == callId) {
                s->result.byeUnanswered = msg->scode >= 300;
                traced->say(
                    *s,
                    QStringLiteral("o BYE teve resposta: %1 %2").arg(msg->scode).arg(NetText::printable(msg->reason)));
                traced->ended(*s);
            }
        }
    }
    mem_deref(msg);
}

void Caller::sendKey(Session &s, char key)
{
    switch (plan.keyMode) {
    case SipCaller::KeyMode::Rfc4733:
        if (!s.media->sendKey(key))
            say(s, QStringLiteral("a placa não aceitou telephone-event: tecla %1 não enviada").arg(QLatin1Char(key)));
        break;
    case SipCaller::KeyMode::Info: {
        mbuf *body = mbuf_alloc(64);
        mbuf_printf(body, "Signal=%c\r\nDuration=160\r\n", key);
        mbuf_set_pos(body, 0);
        sipsess_info(s.sess, "application/dtmf-relay", body, nullptr, nullptr);
        mem_deref(body);
        break;
    }
    case SipCaller::KeyMode::InBand: {
        // Room for one second of 16-bit samples at 8000 Hz, of which the first 800 are kept. Those
        // 100 ms end well within the 300 ms between keys, so one tone does not cut off another.
        mbuf *tone = mbuf_alloc(2 * 8000);
        autone_dtmf(tone, 8000, key);
        s.tone.assign(reinterpret_cast<const std::int16_t *>(tone->buf),
                      reinterpret_cast<const std::int16_t *>(tone->buf) + kInBandToneSamples);
        s.toneAt = 0;
        mem_deref(tone);
        break;
    }
    }
    say(s, QStringLiteral("tecla %1 enviada %2 s depois do atendimento")
               .arg(QLatin1Char(key))
               .arg(double(CallMedia::nowNs() - s.answeredNs) / 1e9, 0, 'f', 1));
}

void Caller::tick()
{
    // Packets follow absolute deadlines: a late timer is caught up, never drifts.
    const std::int64_t now = CallMedia::nowNs();
    // The timer is set for the earliest need: the next INVITE or the next frame of a live call, at
    // most 20 ms away.
    std::int64_t next = now + kFrameNs;
    if (placed < sessions.size()) {
        placeDue(now);
        next = std::min(next, now + 1'000'000'000 / SipCaller::InvitesPerSecond);
    }
    for (auto &ptr : sessions) {
        Session &s = *ptr;
        if (!s.placed)
            continue;
        // With a deadline at 10 ms and now at 55 ms, three beats run (10, 30, 50) and the next is
        // due at 70. The ended test stops the catching up when a beat finishes the call.
        while (!s.ended && s.nextFrameNs <= now) {
            s.nextFrameNs += kFrameNs;
            beat(s, now);
        }
        if (!s.ended)
            next = std::min(next, s.nextFrameNs);
    }
    // Rounded up to whole milliseconds, so that the timer is not set short of the deadline: 4.2 ms
    // left becomes 5. The clock is read again because the beats took time.
    const std::int64_t wait = (next - CallMedia::nowNs() + 999'999) / 1'000'000;
    tmr_start(&pace, static_cast<uint64_t>(std::max<std::int64_t>(wait, 0)),
              [](void *arg) { static_cast<Caller *>(arg)->tick(); }, this);
}

// Cases are tried from the most restrictive: a call waiting for its BYE's answer, or not yet
// answered itself, returns before any key or audio is sent.
void Caller::beat(Session &s, std::int64_t now)
{
    if (s.byeSentNs) {
        if (now - s.byeSentNs > std::int64_t(SipCaller::NoAnswerMs) * 1'000'000) {
            s.result.byeUnanswered = true;
            say(s, QStringLiteral("o BYE ficou sem resposta em %1 s: a placa pode ter caído")
                       .arg(SipCaller::NoAnswerMs / 1000));
            ended(s);
        }
        return;
    }
    if (!s.result.answered) {
        // Any progress reported by libre turns this limit off; from then on giveUpAfterSeconds, if
        // set, bounds the ringing here.
        if (!s.heardAnything && now - s.invitedNs > std::int64_t(SipCaller::NoAnswerMs) * 1'000'000) {
            s.result.status = 0;
            s.result.reason = QStringLiteral("nenhuma resposta");
            say(s, QStringLiteral("nenhuma placa respondeu em %1").arg(plan.to));
            s.sess = static_cast<sipsess *>(mem_deref(s.sess));
            ended(s);
        } else if (plan.giveUpAfterSeconds > 0 && now - s.invitedNs > std::int64_t(plan.giveUpAfterSeconds * 1e9)) {
            s.result.status = 487;
            s.result.reason = QStringLiteral("Request Terminated");
            hangUp(s, QStringLiteral("chamador"));
        }
        return;
    }
    if (plan.hangUpAfterSeconds > 0 && now - s.answeredNs >= std::int64_t(plan.hangUpAfterSeconds * 1e9)) {
        hangUp(s, QStringLiteral("chamador"));
        return;
    }
    // Silence: no RTP or RTCP since the answer or the last that came.
    const std::int64_t silent = now - std::max(s.answeredNs, s.media->lastHeardNs());
    s.result.longestSilenceSeconds = std::max(s.result.longestSilenceSeconds, double(silent) / 1e9);
    if (plan.rtpTimeoutSeconds > 0 && silent > std::int64_t(plan.rtpTimeoutSeconds * 1e9)) {
        s.result.silentTooLong = true;
        say(s, QStringLiteral("nenhum RTP nem RTCP da placa há %1 s (--rtp-timeout): desliga")
                   .arg(double(silent) / 1e9, 0, 'f', 1));
        hangUp(s, QStringLiteral("chamador"));
        return;
    }
    // At most one key a beat. The gap counts from now and not from the planned time, so a late
    // tick does not bunch the keys.
    if (s.keysSent < int(plan.keys.size()) && now >= s.nextKeyNs) {
        sendKey(s, plan.keys[s.keysSent].toLatin1());
        ++s.keysSent;
        s.nextKeyNs = now + kKeyGapNs;
    }
    std::int16_t frame[LineFrameSamples] = {};
    for (int i = 0; i < LineFrameSamples && s.said < plan.say.size(); ++i)
        frame[i] = plan.say[s.said++];
    // A key's tone overwrites the speech, whose position has already moved on, so the words under
    // a key are lost and not delayed.
    for (int i = 0; i < LineFrameSamples && s.toneAt < s.tone.size(); ++i)
        frame[i] = s.tone[s.toneAt++];
    std::int16_t heard[LineFrameSamples];
    // exchange stands first in the condition because it must run on each beat that gets here,
    // whatever keepHeard says; heard is read only when it returns true.
    if (s.media->exchange(frame, heard, LineFrameSamples, now) && plan.keepHeard)
        s.result.heard.insert(s.result.heard.end(), heard, heard + LineFrameSamples);
}

void Caller::onProgress(const sip_msg *msg, void *arg)
{
    auto *s = static_cast<Session *>(arg);
    s->caller->sizeBuffer(msg);
    s->heardAnything = true;
    s->caller->say(*s, QStringLiteral("%1 %2").arg(msg->scode).arg(NetText::printable(msg->reason)));
}

// Refusing the answer here makes libre end the session, and onClose then finds the 2xx message and
// records a 488.
int Caller::onAnswer(const sip_msg *msg, void *arg)
{
    auto *s = static_cast<Session *>(arg);
    s->caller->sizeBuffer(msg);
    s->heardAnything = true;
    QString why;
    if (s->media->takeAnswer(msg->mb, &why) == CallMedia::Verdict::Agreed)
        return 0;
    s->caller->say(*s, QStringLiteral("a resposta SDP não serve: %1").arg(why));
    return EPROTO;
}

void Caller::onEstablished(const sip_msg *msg, void *arg)
{
    auto *s = static_cast<Session *>(arg);
    const std::int64_t now = CallMedia::nowNs();
    // The hang-up limit, the silence limit and the first key all count from this moment.
    s->answeredNs = now;
    s->nextKeyNs = now + std::int64_t(s->caller->plan.keysAfterMs) * 1'000'000;
    s->result.answered = true;
    s->result.status = msg ? msg->scode : 200;
    s->result.reason = msg ? NetText::printable(msg->reason) : QStringLiteral("OK");
    s->result.setupMs = double(now - s->invitedNs) / 1e6;
    s->caller->say(*s, QStringLiteral("atendida (%1 %2, %3 ms), áudio %4 para %5")
                           .arg(s->result.status)
                           .arg(s->result.reason)
                           .arg(s->result.setupMs, 0, 'f', 1)
                           .arg(QLatin1String(s->media->codec()), s->media->remoteText()));
}

// The order of the cases matters: an answered call was hung up by the board; a 2xx without
// establishment is our refusal of its SDP; another status is the board's refusal; with no status,
// only err is left to tell why. The session itself is left for finish to release.
void Caller::onClose(int err, const sip_msg *msg, void *arg)
{
    auto *s = static_cast<Session *>(arg);
    Caller *c = s->caller;
    if (s->ended)
        return;
    s->heardAnything = true;
    if (s->result.answered) {
        s->result.hungUpBy = QStringLiteral("placa");
        c->say(*s, QStringLiteral("desligada pela placa"));
    } else if (msg && msg->scode >= 200 && msg->scode < 300) {
        // Answered with an SDP the call could not take: the call tool hung up at once.
        s->result.status = 488;
        s->result.reason = QStringLiteral("Not Acceptable Here");
        c->say(*s, QStringLiteral("atendida com %1 %2, mas a resposta SDP não serve: desligou")
                       .arg(msg->scode)
                       .arg(NetText::printable(msg->reason)));
    } else if (msg && msg->scode) {
        s->result.status = msg->scode;
        s->result.reason = NetText::printable(msg->reason);
        c->say(*s, QStringLiteral("recusada: %1 %2").arg(msg->scode).arg(s->result.reason));
    } else {
        s->result.reason = NetText::error(err);
        c->say(*s, QStringLiteral("falhou: %1").arg(s->result.reason));
    }
    c->ended(*s);
}

} // namespace

// Returns true once the calls have run, whatever their outcome, which is told in results; false
// means that the start failed, and results is then untouched.
bool SipCaller::run(const Plan &plan, const std::function<void(const QString &)> &report,
                    std::vector<Result> *results, QString *error)
{
    // Two descriptors a call and 64 for the rest: 100 calls make 264.
    LibreLoop::reserveDescriptors(64 + 2 * std::max(1, plan.calls));
    Caller caller;
    caller.plan = plan;
    // At least one, or active would stay 0 and allEnded would never be set.
    caller.plan.calls = std::max(1, plan.calls);
    caller.report = report;
    auto done = caller.allEnded.get_future();
    if (!caller.loop.start([&caller](QString *why) { return caller.setup(why); }, [&caller] { caller.finish(); },
                           error))
        return false;
    done.wait();
    // With no settled function the loop ends at the first check, 200 ms on, which leaves time for
    // last messages. stop joins the thread, so the sessions can be read below without a lock.
    caller.loop.stop({}, std::chrono::milliseconds(200));
    results->clear();
    for (const auto &s : caller.sessions)
        results->push_back(s->result);
    return true;
}
