#include "SipLines.h"

#include "CallMedia.h"
#include "DtmfInfo.h"
#include "LibreLoop.h"
#include "SipLog.h"

#include <QHostAddress>

#include <map>

#include "Libre.h"

namespace {

constexpr const char *kAllow = "Allow: INVITE, ACK, CANCEL, BYE, INFO, OPTIONS\r\n";
constexpr std::size_t kMaxPendingSamples = 50 * 160;   // one second per port
constexpr int kFinishGraceMs = 100;                     // for the last BYEs and their answers
constexpr std::size_t kHeardBatch = 800;                // 100 ms

QString text(const pl &p)
{
    return QString::fromUtf8(p.p, static_cast<qsizetype>(p.l));
}

QString text(const sa &address)
{
    char buf[64] = {};
    re_snprintf(buf, sizeof buf, "%J", &address);
    return QString::fromLatin1(buf);
}

QHostAddress host(const sa &address)
{
    char buf[64] = {};
    sa_ntop(&address, buf, sizeof buf);
    return QHostAddress(QString::fromLatin1(buf));
}

} // namespace

struct SipLines::Loop {
    struct Call {
        Loop *loop = nullptr;
        std::int16_t port = 0;
        sipsess *sess = nullptr;
        std::unique_ptr<CallMedia> media;
        bool answered = false;
        bool offered = true;    // false: the INVITE had no SDP; ours goes in the 200 OK
        QString peer;
        std::int64_t answeredNs = 0;
        bool ended = false;     // its session is being let go: no handler acts any more
        std::vector<std::int16_t> heard;   // from the far end, not yet handed to the board
    };

    LibreLoop loop;
    LineEvents *board = nullptr;
    int ports = 0;
    SipSettings settings;
    ::sip *stack = nullptr;
    sipsess_sock *sock = nullptr;
    sip_lsnr *others = nullptr;
    tmr watch{};
    std::map<std::int16_t, std::shared_ptr<Call>> calls;   // by port
    // Ended calls, whose sessions are let go outside libre's handlers that ended them.
    std::vector<std::shared_ptr<Call>> dying;
    std::mutex boundMutex;
    QString bound;

    bool setup(QString *error);
    void finish();
    void refuse(const sip_msg *msg, std::uint16_t code, const char *reason, const QString &why);
    void incoming(const sip_msg *msg);
    void answer(std::int16_t port);
    void hangUp(std::int16_t port);
    void end(Call *call, const QString &how);
    void endAll();
    void reap();
    void send(std::int16_t port, const std::int16_t *samples, std::size_t count);
    void watchMedia();

    static void onConnect(const sip_msg *msg, void *arg) { static_cast<Loop *>(arg)->incoming(msg); }
    static bool onOtherRequest(const sip_msg *msg, void *arg);
    static int onOffer(mbuf **desc, const sip_msg *msg, void *arg);
    static int onAnswer(const sip_msg *msg, void *arg);
    static void onEstablished(const sip_msg *msg, void *arg);
    static void onInfo(::sip *stack, const sip_msg *msg, void *arg);
    static void onClose(int err, const sip_msg *msg, void *arg);
};

bool SipLines::Loop::setup(QString *error)
{
    sa laddr{};
    const QByteArray address = settings.listenAddress.toString().toLatin1();
    int err = sa_set_str(&laddr, address.constData(), settings.listenPort);
    if (!err)
        err = sip_alloc(&stack, nullptr, 32, 32, 32, "fxo-console softboard", nullptr, nullptr);
    if (!err)
        err = sip_transp_add(stack, SIP_TRANSP_UDP, &laddr);
    if (!err)
        err = sipsess_listen(&sock, stack, 32, &Loop::onConnect, this);
    // Requests that no session takes: after the sessions' own listener.
    if (!err)
        err = sip_listen(&others, stack, true, &Loop::onOtherRequest, this);
    if (!err)
        err = sip_transp_laddr(stack, &laddr, SIP_TRANSP_UDP, nullptr);
    if (err) {
        char why[128] = {};
        re_snprintf(why, sizeof why, "%m", err);
        if (error)
            *error = QStringLiteral("%1 (UDP): %2").arg(settings.listenText(), QString::fromUtf8(why));
        return false;
    }
    {
        std::lock_guard lock(boundMutex);
        bound = text(laddr);
    }
    tmr_start(&watch, 1000, [](void *arg) { static_cast<Loop *>(arg)->watchMedia(); }, this);
    return true;
}

void SipLines::Loop::finish()
{
    tmr_cancel(&watch);
    for (auto &entry : calls)
        dying.push_back(entry.second);
    calls.clear();
    reap();
    sock = static_cast<sipsess_sock *>(mem_deref(sock));
    others = static_cast<sip_lsnr *>(mem_deref(others));
    if (stack)
        sip_close(stack, true);
    stack = static_cast<::sip *>(mem_deref(stack));
}

void SipLines::Loop::refuse(const sip_msg *msg, std::uint16_t code, const char *reason, const QString &why)
{
    qCInfo(lcSip).noquote() << QStringLiteral("%1 de %2 para %3 recusado: %4 %5 (%6)")
                                   .arg(text(msg->met), text(msg->src), text(msg->ruri))
                                   .arg(code)
                                   .arg(QLatin1String(reason), why);
    sip_treply(nullptr, stack, msg, code, reason);
}

void SipLines::Loop::incoming(const sip_msg *msg)
{
    if (!settings.allows(host(msg->src)))
        return refuse(msg, 403, "Forbidden", QStringLiteral("endereço fora de [sip] allow"));
    // A session needs what every new INVITE carries; without it no port may ring, or the
    // operator would see a ring and a caller who gave up for a datagram that was never a call.
    if (!pl_isset(&msg->callid) || !pl_isset(&msg->from.auri) || !pl_isset(&msg->to.auri) || !pl_isset(&msg->from.tag)
        || pl_isset(&msg->to.tag) || pl_strcmp(&msg->cseq.met, "INVITE") != 0)
        return refuse(msg, 400, "Bad Request", QStringLiteral("faltam Call-ID, From com tag, To ou CSeq INVITE"));

    // sip:N@... is port N; any other user part takes the first idle port.
    std::int16_t wanted = 0;
    const QString user = text(msg->uri.user);
    bool numeric = !user.isEmpty() && user.size() <= 5;
    for (QChar c : user)
        numeric = numeric && c.isDigit() && c.unicode() < 128;
    if (numeric) {
        const int n = user.toInt();
        if (n < 1 || n > ports)
            return refuse(msg, 404, "Not Found", QStringLiteral("a placa não tem a porta %1").arg(user));
        wanted = static_cast<std::int16_t>(n);
    }

    auto call = std::make_shared<Call>();
    call->loop = this;
    call->peer = text(msg->from.auri) + QStringLiteral(" (") + text(msg->src) + QLatin1Char(')');
    sa rtpAddress = msg->dst;   // the address the caller reached, whatever was listened on
    sa_set_port(&rtpAddress, 0);
    QString why;
    Call *c = call.get();
    call->media = CallMedia::create(
        rtpAddress, settings.rtpPortMin, settings.rtpPortMax,
        {[c](const std::int16_t *samples, int count) {
             // Handed to the board a tenth of a second at a time: its capture needs no more.
             c->heard.insert(c->heard.end(), samples, samples + count);
             if (c->heard.size() >= kHeardBatch) {
                 c->loop->board->farEndAudio(c->port, c->heard.data(), int(c->heard.size()));
                 c->heard.clear();
             }
         },
         [c](char key) {
             qCInfo(lcSip).noquote() << QStringLiteral("porta %1: tecla %2").arg(c->port).arg(QLatin1Char(key));
             c->loop->board->pressKey(c->port, key);
         }},
        &why);
    if (!call->media)
        return refuse(msg, 503, "Service Unavailable", why);
    if (mbuf_get_left(msg->mb) > 0) {
        if (!call->media->takeOffer(msg->mb))
            return refuse(msg, 488, "Not Acceptable Here", QStringLiteral("nenhum codec em comum (PCMU, PCMA)"));
    } else {
        call->offered = false;
    }

    const int maxRings = settings.maxRings;
    std::int16_t port = 0;
    if (wanted) {
        if (!calls.count(wanted) && board->offerCall(wanted, maxRings))
            port = wanted;
    } else {
        for (std::int16_t p = 1; p <= ports && !port; ++p) {
            if (!calls.count(p) && board->offerCall(p, maxRings))
                port = p;
        }
    }
    if (!port)
        return refuse(msg, 486, "Busy Here",
                      wanted ? QStringLiteral("porta %1 ocupada").arg(wanted) : QStringLiteral("nenhuma porta livre"));
    call->port = port;

    const QByteArray contact = QStringLiteral("porta%1").arg(port).toLatin1();
    const int err = sipsess_accept(&call->sess, sock, msg, 180, "Ringing", contact.constData(), "application/sdp",
                                   nullptr, nullptr, nullptr, false, &Loop::onOffer, &Loop::onAnswer,
                                   &Loop::onEstablished, &Loop::onInfo, nullptr, &Loop::onClose, call.get(), kAllow);
    if (err) {
        board->abandonCall(port);
        return refuse(msg, 500, "Server Internal Error", QStringLiteral("a sessão não foi criada"));
    }
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: chamada de %2, tocando; áudio em %3 ⇄ %4 (%5)")
                                   .arg(port)
                                   .arg(call->peer, call->media->localText(), call->media->remoteText(),
                                        QLatin1String(call->media->codec()));
    calls[port] = std::move(call);
}

void SipLines::Loop::answer(std::int16_t port)
{
    const auto it = calls.find(port);
    if (it == calls.end() || it->second->answered)
        return;
    Call &call = *it->second;
    mbuf *desc = nullptr;
    int err = call.media->encode(&desc, !call.offered);
    if (!err)
        err = sipsess_answer(call.sess, 200, "OK", desc, kAllow);
    mem_deref(desc);
    if (err) {
        end(&call, QStringLiteral("a resposta 200 não pôde ser enviada"));
        board->farEndHangUp(port);
        return;
    }
    call.answered = true;
    call.answeredNs = CallMedia::nowNs();
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: atendida (200 OK para %2)").arg(port).arg(call.peer);
}

void SipLines::Loop::hangUp(std::int16_t port)
{
    const auto it = calls.find(port);
    if (it == calls.end())
        return;
    Call *call = it->second.get();
    if (call->answered) {
        end(call, QStringLiteral("a placa desligou (BYE)"));
    } else {
        // The board stopped ringing: the caller hears that nobody answers.
        sipsess_reject(call->sess, 480, "Temporarily Unavailable", nullptr);
        end(call, QStringLiteral("a placa deixou de tocar (480)"));
    }
}

void SipLines::Loop::end(Call *call, const QString &how)
{
    if (call->ended)
        return;
    call->ended = true;
    const std::int16_t port = call->port;
    if (!call->heard.empty())
        board->farEndAudio(port, call->heard.data(), int(call->heard.size()));
    QString figures;
    if (call->answered) {
        const RtpStats &in = call->media->received();
        figures = QStringLiteral("; RTP enviados %1; recebidos: %2").arg(call->media->packetsSent()).arg(in.summary());
    }
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: chamada de %2 encerrada: %3%4").arg(port).arg(call->peer, how, figures);
    // Freeing the session sends the BYE of an answered call; it is freed after the handler
    // that may be running for it returns.
    const auto it = calls.find(port);
    if (it != calls.end() && it->second.get() == call) {
        if (dying.empty())
            loop.post([this] { reap(); });
        dying.push_back(it->second);
        calls.erase(it);
    }
}

void SipLines::Loop::reap()
{
    for (auto &call : dying)
        call->sess = static_cast<sipsess *>(mem_deref(call->sess));
    dying.clear();
}

void SipLines::Loop::endAll()
{
    while (!calls.empty()) {
        Call *call = calls.begin()->second.get();
        if (!call->answered)
            sipsess_reject(call->sess, 480, "Temporarily Unavailable", nullptr);
        end(call, QStringLiteral("a biblioteca foi finalizada"));
    }
    reap();
}

void SipLines::Loop::send(std::int16_t port, const std::int16_t *samples, std::size_t count)
{
    const auto it = calls.find(port);
    if (it == calls.end() || !it->second->answered)
        return;
    for (std::size_t at = 0; at + 160 <= count; at += 160)
        it->second->media->send(samples + at, 160);
}

void SipLines::Loop::watchMedia()
{
    tmr_start(&watch, 1000, [](void *arg) { static_cast<Loop *>(arg)->watchMedia(); }, this);
    if (settings.rtpTimeoutSeconds <= 0)
        return;
    const std::int64_t now = CallMedia::nowNs();
    const std::int64_t limit = std::int64_t(settings.rtpTimeoutSeconds) * 1'000'000'000;
    std::vector<Call *> silent;
    for (auto &[port, call] : calls) {
        const std::int64_t last = std::max(call->media->lastArrivalNs(), call->answeredNs);
        if (call->answered && now - last > limit)
            silent.push_back(call.get());
    }
    for (Call *call : silent) {
        const std::int16_t port = call->port;
        end(call, QStringLiteral("RTP em silêncio por mais de %1 s").arg(settings.rtpTimeoutSeconds));
        board->farEndHangUp(port);
    }
}

bool SipLines::Loop::onOtherRequest(const sip_msg *msg, void *arg)
{
    auto *self = static_cast<Loop *>(arg);
    if (!pl_strcmp(&msg->met, "ACK"))
        return true;
    if (!self->settings.allows(host(msg->src))) {
        self->refuse(msg, 403, "Forbidden", QStringLiteral("endereço fora de [sip] allow"));
        return true;
    }
    if (!pl_strcmp(&msg->met, "OPTIONS"))
        sip_treplyf(nullptr, nullptr, self->stack, msg, false, 200, "OK", "%sContent-Length: 0\r\n\r\n", kAllow);
    else if (!pl_strcmp(&msg->met, "CANCEL"))
        self->refuse(msg, 481, "Call/Transaction Does Not Exist", QStringLiteral("nenhuma chamada a cancelar"));
    else
        sip_treplyf(nullptr, nullptr, self->stack, msg, false, 405, "Method Not Allowed",
                    "%sContent-Length: 0\r\n\r\n", kAllow);
    return true;
}

int SipLines::Loop::onOffer(mbuf **desc, const sip_msg *msg, void *arg)
{
    // A re-INVITE: the same call, perhaps on hold or moved; the same codecs or none.
    auto *call = static_cast<Call *>(arg);
    if (call->ended)
        return EPROTO;
    if (!call->media->takeOffer(msg->mb)) {
        qCInfo(lcSip).noquote() << QStringLiteral("porta %1: re-INVITE sem codec em comum (488)").arg(call->port);
        return EPROTO;
    }
    return call->media->encode(desc, false);
}

int SipLines::Loop::onAnswer(const sip_msg *msg, void *arg)
{
    // The caller's answer to the offer in our 200 OK, in its ACK.
    auto *call = static_cast<Call *>(arg);
    if (call->ended)
        return EPROTO;
    if (call->media->takeAnswer(msg->mb))
        return 0;
    Loop *loop = call->loop;
    const std::int16_t port = call->port;
    loop->end(call, QStringLiteral("a resposta SDP no ACK não tem codec em comum"));
    loop->board->farEndHangUp(port);
    return EPROTO;
}

void SipLines::Loop::onEstablished(const sip_msg *, void *arg)
{
    auto *call = static_cast<Call *>(arg);
    qCDebug(lcSip).noquote() << QStringLiteral("porta %1: ACK recebido").arg(call->port);
}

void SipLines::Loop::onInfo(::sip *stack, const sip_msg *msg, void *arg)
{
    auto *call = static_cast<Call *>(arg);
    if (call->ended) {
        sip_reply(stack, msg, 481, "Call Does Not Exist");
        return;
    }
    const QString type = text(msg->ctyp.type) + QLatin1Char('/') + text(msg->ctyp.subtype);
    const QByteArray body(reinterpret_cast<const char *>(mbuf_buf(msg->mb)), qsizetype(mbuf_get_left(msg->mb)));
    const auto key = dtmfFromInfo(type, body);
    if (!key) {
        sip_reply(stack, msg, 415, "Unsupported Media Type");
        return;
    }
    sip_reply(stack, msg, 200, "OK");
    qCInfo(lcSip).noquote() << QStringLiteral("porta %1: tecla %2 (INFO)").arg(call->port).arg(QLatin1Char(*key));
    call->loop->board->pressKey(call->port, *key);
}

void SipLines::Loop::onClose(int err, const sip_msg *msg, void *arg)
{
    auto *call = static_cast<Call *>(arg);
    if (call->ended)
        return;
    Loop *loop = call->loop;
    const std::int16_t port = call->port;
    const bool answered = call->answered;
    // libre closes with ECONNRESET for a BYE and for a CANCEL alike: the answer tells them apart.
    QString how;
    if (err == ECONNRESET)
        how = answered ? QStringLiteral("o chamador desligou (BYE)") : QStringLiteral("o chamador desistiu (CANCEL)");
    else if (msg && msg->scode)
        how = QStringLiteral("%1 %2").arg(msg->scode).arg(text(msg->reason));
    else {
        char why[128] = {};
        re_snprintf(why, sizeof why, "%m", err);
        how = QString::fromUtf8(why);
    }
    loop->end(call, how);
    if (answered || !loop->board->abandonCall(port))
        loop->board->farEndHangUp(port);
}

SipLines::SipLines() = default;

SipLines::~SipLines()
{
    close();
}

bool SipLines::configure(const QList<LineSetting> &settings, QString *error)
{
    const auto parsed = SipSettings::parse(settings, error);
    if (!parsed)
        return false;
    m_settings = *parsed;
    return true;
}

bool SipLines::open(LineEvents &board, int ports, QString *error)
{
    close();
    LibreLoop::reserveDescriptors(64 + 4 * ports);   // each call: two RTP sockets, two captures
    m_loop = std::make_unique<Loop>();
    Loop *loop = m_loop.get();
    loop->board = &board;
    loop->ports = ports;
    loop->settings = m_settings;
    if (!loop->loop.start([loop](QString *why) { return loop->setup(why); }, [loop] { loop->finish(); }, error)) {
        m_loop.reset();
        return false;
    }
    {
        std::lock_guard lock(m_framesMutex);
        m_frames.assign(std::size_t(ports), {});
        m_framesPosted = false;
        m_open = true;
    }
    QStringList allowed;
    for (const auto &[network, prefix] : m_settings.allow)
        allowed << QStringLiteral("%1/%2").arg(network.toString()).arg(prefix);
    qCInfo(lcSip).noquote() << QStringLiteral("linhas SIP em %1 (UDP), %2 portas; chamam %3; RTP %4-%5; silêncio %6 s; toques %7")
                                   .arg(localAddress())
                                   .arg(ports)
                                   .arg(allowed.join(QStringLiteral(", ")))
                                   .arg(m_settings.rtpPortMin)
                                   .arg(m_settings.rtpPortMax)
                                   .arg(m_settings.rtpTimeoutSeconds)
                                   .arg(m_settings.maxRings);
    return true;
}

void SipLines::close()
{
    if (!m_loop)
        return;
    {
        // The board may still be handing over a frame it took before it let the lines go.
        std::lock_guard lock(m_framesMutex);
        m_open = false;
    }
    Loop *loop = m_loop.get();
    loop->loop.stop([loop] { loop->endAll(); }, std::chrono::milliseconds(kFinishGraceMs));
    qCInfo(lcSip).noquote() << QStringLiteral("linhas SIP em %1 fechadas").arg(localAddress());
    m_loop.reset();
}

void SipLines::answer(std::int16_t port)
{
    std::lock_guard lock(m_framesMutex);
    if (m_open)
        m_loop->loop.post([loop = m_loop.get(), port] { loop->answer(port); });
}

void SipLines::hangUp(std::int16_t port)
{
    std::lock_guard lock(m_framesMutex);
    if (m_open)
        m_loop->loop.post([loop = m_loop.get(), port] { loop->hangUp(port); });
}

void SipLines::sendFrame(std::int16_t port, const std::int16_t *samples, int count)
{
    std::lock_guard lock(m_framesMutex);
    if (!m_open || port < 1 || std::size_t(port) > m_frames.size())
        return;
    auto &pending = m_frames[std::size_t(port - 1)];
    if (pending.size() + std::size_t(count) > kMaxPendingSamples)
        pending.erase(pending.begin(), pending.begin() + count);   // the SIP thread fell behind
    pending.insert(pending.end(), samples, samples + count);
    if (!std::exchange(m_framesPosted, true)) {
        Loop *loop = m_loop.get();
        loop->loop.post([this, loop] {
            {
                std::lock_guard taking(m_framesMutex);
                m_sending.resize(m_frames.size());
                m_sending.swap(m_frames);
                m_framesPosted = false;
            }
            for (std::size_t i = 0; i < m_sending.size(); ++i) {
                if (!m_sending[i].empty())
                    loop->send(static_cast<std::int16_t>(i + 1), m_sending[i].data(), m_sending[i].size());
                m_sending[i].clear();   // its room is used again
            }
        });
    }
}

QString SipLines::localAddress() const
{
    if (!m_loop)
        return {};
    std::lock_guard lock(m_loop->boundMutex);
    return m_loop->bound;
}
