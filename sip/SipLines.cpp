/*
 * Carries the board's lines over SIP with libre. The public object keeps the settings and a table
 * of each port's media, while its Loop owns the SIP stack and works on a thread of its own.
 * Settings are parsed first, then open starts a Loop through setup, and close stops it. Requests
 * from other threads reach the Loop as posted jobs, under the mutex that guards m_open and the
 * media table. Audio does not pass through the Loop: carryFrames finds each frame's media in the
 * table by port and call and exchanges samples with it directly.
 */
#include "SipLinesLoop.h"

#include "NetText.h"
#include "SipChecks.h"
#include "SipTls.h"
#include "SipLog.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <QSet>

#include <algorithm>
#include <future>

// The text ends in its own CRLF, so it goes among a message's headers as it stands.
const char *const kSipAllow = "Allow: INVITE, ACK, CANCEL, BYE, INFO, OPTIONS, UPDATE\r\n";
const char *const kContactUser = "softboard";

namespace {

constexpr int kFinishGraceMs = 100;           // for the last BYEs and their answers
// Bucket counts of libre's hash tables, not limits: beyond them the chains only grow longer. At
// 1,000 transactions a second kept for 32 s, some 32,000 entries share 16,384 buckets, about two
// in each.
constexpr std::uint32_t kServerTransactions = 16384, kClientTransactions = 4096, kConnections = 256;
constexpr int kUnregisterWaitMs = 2000;       // the longest a finish waits for the un-REGISTER's answer


sip_transp libreTransport(SipSettings::Transport t)
{
    switch (t) {
    case SipSettings::Transport::Tcp: return SIP_TRANSP_TCP;
    case SipSettings::Transport::Tls: return SIP_TRANSP_TLS;
    // Leaves the switch for the UDP return below, which also serves a value outside the
    // enumeration.
    case SipSettings::Transport::Udp: break;
    }
    return SIP_TRANSP_UDP;
}

QString hostPortText(const QHostAddress &a, quint16 port)
{
    return a.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]:%2").arg(a.toString()).arg(port)
                                                         : QStringLiteral("%1:%2").arg(a.toString()).arg(port);
}

} // namespace

// Stops at the first address that fails and returns false, leaving in place the transports it has
// already added. For TLS, tlsContext has to be set before the call.
bool SipLines::Loop::addTransport(const SipSettings::Listen &listen, QString *error)
{
    // Every address, when listen names none: a transport each, on one port, so that the
    // SDP of a call carries the address its caller reached.
    QList<QHostAddress> addresses;
    if (listen.everywhere()) {
        // AnyIPv6 takes in both families; any other value that means everywhere takes IPv4
        // addresses alone.
        const bool both = listen.address == QHostAddress::AnyIPv6;
        for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
            const bool v4 = a.protocol() == QAbstractSocket::IPv4Protocol;
            // Link-local addresses are passed over: they hold on one network segment only, and the
            // IPv6 ones mean nothing without their interface.
            if ((v4 || both) && !a.isLinkLocal())
                addresses << a;
        }
        // Loopback first: it is the address localAddress names.
        std::stable_partition(addresses.begin(), addresses.end(), [](const QHostAddress &a) { return a.isLoopback(); });
    } else {
        addresses << listen.address;
    }
    // Reached when no address of the wanted family is left, as on a machine with only IPv6
    // addresses when IPv4 was asked for.
    if (addresses.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1: a máquina não tem endereço").arg(listen.text());
        return false;
    }
    const sip_transp tp = libreTransport(listen.transport);
    // Shared by all turns of the loop. With port 0 the first address gets a free port, say 40112,
    // and the addresses after it ask for 40112 too; if one of them has it taken, the whole call
    // fails.
    quint16 port = listen.port;
    for (const QHostAddress &a : addresses) {
        sa laddr{};
        const QByteArray text = a.toString().toLatin1();
        int err = sa_set_str(&laddr, text.constData(), port);
        // sip_transp_add takes variable arguments and reads a TLS context only for the TLS
        // transport, hence the two forms of the call.
        if (!err)
            err = tp == SIP_TRANSP_TLS ? sip_transp_add(stack, tp, &laddr, tlsContext)
                                       : sip_transp_add(stack, tp, &laddr);
        QString gated;
        // Only TCP and TLS have connections to gate, and the transport must have been added by
        // then. A refusal comes as text in gated, not as an error number, so it is reported apart
        // from the errors below.
        if (!err && tp != SIP_TRANSP_UDP && !gate(tp, &gated)) {
            if (error)
                *error =
                    QStringLiteral("%1 (%2): %3")
                        .arg(hostPortText(a, port), QLatin1String(SipSettings::transportName(listen.transport)), gated);
            return false;
        }
        if (!err && port == 0) {
            // The port bound, found as libre finds the transport for the address.
            sa bound{};
            err = sip_transp_laddr(stack, &bound, tp, &laddr);
            port = sa_port(&bound);
        }
        if (err) {
            if (error)
                *error = QStringLiteral("%1 (%2): %3")
                             .arg(hostPortText(a, port), QLatin1String(SipSettings::transportName(listen.transport)),
                                  NetText::error(err));
            return false;
        }
        // The loop writes these while localAddress may read them from another thread. The lock is
        // taken once for each address, so a reader never waits for a bind.
        std::lock_guard lock(boundMutex);
        // The first address bound for a transport is the one kept, which is why the order of the
        // list above matters; boundAll collects them all for the log.
        if (!boundBy.contains(listen.transport))
            boundBy.insert(listen.transport, hostPortText(a, port));
        boundAll << QStringLiteral("%1 (%2)").arg(hostPortText(a, port),
                                                  QLatin1String(SipSettings::transportName(listen.transport)));
    }
    return true;
}

// Builds from the bottom up: resolver, stack, credentials, TLS context, transports, listeners, and
// the registration last, since it needs all of them. On failure it releases nothing itself; what
// was made stays in the members that finish releases.
bool SipLines::Loop::setup(QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // Names (a registrar's, a proxy's) are looked up as RFC 3263 says, with the system's
    // name servers; without any, the lines work with addresses alone.
    char domain[256] = {};
    sa servers[8];
    // Goes in as the room in servers and comes out as the number found.
    std::uint32_t count = 8;
    if (dns_srv_get(domain, sizeof domain, servers, &count) == 0 && count > 0)
        dnsc_alloc(&dns, nullptr, servers, count);
    else
        qCWarning(lcSip) << "nenhum servidor de nomes em /etc/resolv.conf: registrador e proxy só por endereço IP";
    // libre finds transactions and sessions in hash tables of the sizes given: a transaction
    // lives 32 s after its answer, so at a thousand calls a second tens of thousands are kept.
    int err = sip_alloc(&stack, dns, kClientTransactions, kServerTransactions, kConnections, "fxo-console softboard",
                        nullptr, this);
    // The false tells libre not to take a reference to the argument: this is a C++ object, not one
    // of libre's counted ones.
    if (!err)
        err = sip_auth_alloc(&auth, &Loop::credentials, this, false);
    if (err)
        return fail(QStringLiteral("%1: %2").arg(settings.listenText(), NetText::error(err)));
    // Every message on the wire, both ways, is counted here, whoever sent it.
    sip_set_trace_handler(stack,
                          [](bool tx, sip_transp, const sa *, const sa *, const std::uint8_t *packet, std::size_t size,
                             void *arg) { static_cast<Loop *>(arg)->counters->message(tx, packet, size); });
    // TLS for those who connect to the board, and for the registrar or proxy it connects to.
    const QString upstream = !settings.outboundProxy.isEmpty() ? settings.outboundProxy : settings.registrar;
    // The mark may be the scheme or a parameter, in either case of letters: "sips:host" and
    // "sip:host;Transport=TLS" both count. An outbound proxy is looked at in place of the
    // registrar when both are set.
    const bool tlsUpstream = upstream.startsWith(QLatin1String("sips:"), Qt::CaseInsensitive)
        || upstream.contains(QLatin1String(";transport=tls"), Qt::CaseInsensitive);
    // Has to come before the transports are added, because addTransport hands tlsContext to libre.
    // An upstream over TLS needs the context even when no listener uses TLS.
    if (settings.listens(SipSettings::Transport::Tls) || tlsUpstream) {
        SipTls::Options o;
        o.certificate = settings.tlsCertificate;
        o.key = settings.tlsKey;
        o.ca = settings.tlsCa;
        o.verify = settings.tlsVerify;
        o.host = uriHost(upstream);
        o.verifyClients = settings.tlsVerifyClients;
        QString why;
        tlsContext = SipTls::make(o, &why);
        if (!tlsContext)
            return fail(why);
    }
    // addTransport fills in error itself, so its failures do not go through fail.
    for (const SipSettings::Listen &l : settings.listen) {
        if (!addTransport(l, error))
            return false;
    }
    // A registrar or proxy reached by a transport the lines do not listen on gets one of its
    // own, on the first address and any port.
    const SipSettings::Transport upstreamTransport = tlsUpstream ? SipSettings::Transport::Tls
        : upstream.contains(QLatin1String(";transport=tcp"), Qt::CaseInsensitive) ? SipSettings::Transport::Tcp
                                                                                  : SipSettings::Transport::Udp;
    // With UDP alone listened on and an upstream marked ;transport=tcp, a TCP transport is added
    // here. An upstream with no mark counts as UDP and then adds nothing.
    if (!upstream.isEmpty() && !settings.listens(upstreamTransport)) {
        SipSettings::Listen own = settings.listen.first();
        own.transport = upstreamTransport;
        own.port = 0;
        if (own.everywhere())
            own.address = own.address == QHostAddress::AnyIPv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost;
        if (!addTransport(own, error))
            return false;
    }
    // The order of the listeners is the order messages meet them: the guards come before
    // libre's own transactions.
    err = sip_listen(&guard, stack, true, &Loop::onGuard, this);
    // The flag of sip_listen chooses requests (true) or responses (false). Each step runs only if
    // those before it succeeded, so err keeps the first failure.
    if (!err)
        err = sip_listen(&responseGuard, stack, false, &Loop::onResponseGuard, this);
    if (!err)
        err = sip_listen(&requests, stack, true, &Loop::onRequests, this);
    if (!err)
        err = sip_listen(&responses, stack, false, &Loop::onResponse, this);
    if (err)
        return fail(QStringLiteral("%1: %2").arg(settings.listenText(), NetText::error(err)));
    QString why;
    // sip_alloc has already registered libre's own transaction listeners, so the two guards, added
    // later, must be moved ahead of them to see a message first.
    if (!LibreInsides::putFirst(guard, &why) || !LibreInsides::putFirst(responseGuard, &why))
        return fail(why);
    callerAuth = makeCallerAuth(settings);
    // A libre timer fires once: this arms the first round, a second from now, and any further
    // round has to be armed again.
    tmr_start(&watch, 1000, [](void *arg) { static_cast<Loop *>(arg)->watchCalls(); }, this);
    // The lines are open for direct calls whatever the registrar does.
    if (!settings.registrar.isEmpty())
        startRegistration();
    return true;
}

// Takes down what setup built, users before the things they use. The order matters: calls go while
// the stack still stands, and the stack goes before the gates, the TLS context and the resolver.
void SipLines::Loop::finish()
{
    tmr_cancel(&watch);
    // The calls are handed to dying and both tables emptied before reap runs, so reap finds none
    // of them still listed.
    for (auto &entry : calls)
        dying.push_back(entry.second);
    calls.clear();
    byCallId.clear();
    reap();
    answers.clear();
    stopRegistration();
    // mem_deref accepts null and returns null, so a member that setup never reached does no harm
    // here, and none is left pointing at freed memory.
    auth = static_cast<sip_auth *>(mem_deref(auth));
    guard = static_cast<sip_lsnr *>(mem_deref(guard));
    responseGuard = static_cast<sip_lsnr *>(mem_deref(responseGuard));
    requests = static_cast<sip_lsnr *>(mem_deref(requests));
    responses = static_cast<sip_lsnr *>(mem_deref(responses));
    // Forced, so that pending transactions are dropped instead of waited for; the waiting was done
    // before, in the stop that close asks for.
    if (stack)
        sip_close(stack, true);
    stack = static_cast<::sip *>(mem_deref(stack));
    // The gates go once the transports they stood in front of are gone.
    for (LibreInsides::Gate *g : gates)
        LibreInsides::release(g);
    gates.clear();
    tmr_cancel(&sweep);
    connections.clear();
    connectionsFrom.clear();
    tlsContext = static_cast<tls *>(mem_deref(tlsContext));
    dns = static_cast<dnsc *>(mem_deref(dns));
    // Counts not yet logged are written now, or they would be lost with the loop.
    refusals.flush([](const QString &source, std::int64_t count) {
        qCInfo(lcSip).noquote() << QStringLiteral("mais %1 requisições de %2 recusadas").arg(count).arg(source);
    });
    strays.flush([](const QString &source, std::int64_t count) {
        qCInfo(lcSip).noquote() << QStringLiteral("mais %1 respostas de %2 descartadas").arg(count).arg(source);
    });
}

SipLines::SipLines() = default;

SipLines::~SipLines()
{
    // The loop holds pointers to this object and to its counters, so it must have stopped before
    // the members are destroyed.
    close();
}

// Changes nothing when parsing fails. What it stores is taken by the next open; a loop already
// running has its own copy and does not see it.
bool SipLines::configure(const QList<LineSetting> &settings, QString *error)
{
    const auto parsed = SipSettings::parse(settings, error);
    if (!parsed)
        return false;
    m_settings = *parsed;
    // The raw keys and values are kept beside the parsed settings because reconfigure compares
    // them one by one. For a repeated key the last value stays.
    m_section.clear();
    for (const LineSetting &e : settings)
        m_section.insert(e.key, e.value);
    return true;
}

// Applies to running lines the settings that can change live and appends the names of the other
// changed keys to kept. If max_rings and rtp_ports both change, max_rings is taken, "[sip]
// rtp_ports" goes to kept, and the result is still true.
bool SipLines::reconfigure(const QList<LineSetting> &settings, QStringList *kept, QString *error)
{
    if (!m_loop)
        return configure(settings, error);
    const auto parsed = SipSettings::parse(settings, error);
    if (!parsed)
        return false;
    // This list and the fields copied into next below go together: a key added here without its
    // field would be recorded as taken while the loop kept the old value.
    static const QStringList live{
        QStringLiteral("allow"),          QStringLiteral("caller_password"), QStringLiteral("caller_password_file"),
        QStringLiteral("caller_realm"),   QStringLiteral("password"),        QStringLiteral("password_file"),
        QStringLiteral("auth_user"),      QStringLiteral("max_rings"),       QStringLiteral("ring_timeout"),
        QStringLiteral("rtp_timeout"),    QStringLiteral("retry_after"),     QStringLiteral("min_se"),
        QStringLiteral("jitter_buffer_ms"), QStringLiteral("rtp_latching"),  QStringLiteral("media_encryption")};
    QMap<QString, QString> given;
    for (const LineSetting &e : settings)
        given.insert(e.key, e.value);
    // Starts from the section in force and takes in live changes only. A fixed key thus keeps its
    // old value here and is reported again at each reconfigure until configure takes it.
    QMap<QString, QString> section = m_section;
    QStringList fixed;
    for (const QString &key :
         QSet<QString>(given.keyBegin(), given.keyEnd()) + QSet<QString>(m_section.keyBegin(), m_section.keyEnd())) {
        // Comparing values is not enough: a missing key yields a null string, which Qt holds equal
        // to an empty one. The second test tells "key =" from no key at all.
        if (given.value(key) == m_section.value(key) && given.contains(key) == m_section.contains(key))
            continue;
        if (!live.contains(key)) {
            fixed << QStringLiteral("[sip] ") + key;
        } else if (given.contains(key)) {
            section.insert(key, given.value(key));
        } else {
            section.remove(key);
        }
    }
    // The keys came out of a QSet, which has no order of its own.
    fixed.sort();
    SipSettings next = m_settings;
    next.allow = parsed->allow;
    next.callerPassword = parsed->callerPassword;
    next.callerRealm = parsed->callerRealm;
    next.password = parsed->password;
    next.authUser = parsed->authUser;
    next.maxRings = parsed->maxRings;
    next.ringTimeoutSeconds = parsed->ringTimeoutSeconds;
    next.rtpTimeoutSeconds = parsed->rtpTimeoutSeconds;
    next.retryAfterSeconds = parsed->retryAfterSeconds;
    next.minSessionSeconds = parsed->minSessionSeconds;
    next.jitterBufferMs = parsed->jitterBufferMs;
    next.rtpLatching = parsed->rtpLatching;
    next.mediaEncryption = parsed->mediaEncryption;
    // Taken on the loop, between two of its jobs: a request is checked wholly under the old
    // settings or wholly under the new.
    auto taken = std::make_shared<std::promise<void>>();
    // The promise is shared with the job, which may run after this function has given up waiting
    // and must still have something to set.
    std::future<void> done = taken->get_future();
    {
        std::lock_guard lock(m_carriedMutex);
        // The test and the post share one lock: close clears m_open under it before destroying the
        // loop, so a job is never posted to a loop that is gone. If the lines closed meanwhile,
        // all the settings are simply stored.
        if (!m_open)
            return configure(settings, error);
        m_loop->loop.post([loop = m_loop.get(), next, taken] {
            loop->take(next);
            taken->set_value();
        });
    }
    // Waited for with the lock released, since carryFrames needs it at every beat.
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        if (error)
            *error = QStringLiteral("as linhas SIP não tomaram as configurações novas em 5 s");
        return false;
    }
    // Stores next, not parsed, so the fixed fields go on matching what the loop really runs with.
    m_settings = next;
    m_section = section;
    if (kept)
        *kept << fixed;
    return true;
}

// Closes an earlier run first, then refuses an RTP range too small for a call on every port at
// once: 16 ports need 16 pairs, that is 32 UDP ports.
bool SipLines::open(LineEvents &board, int ports, QString *error)
{
    close();
    if (const int pairs = CallMedia::portPairs(m_settings.rtpPortMin, m_settings.rtpPortMax); pairs < ports) {
        if (error)
            *error =
                QStringLiteral("[sip] rtp_ports %1-%2 leva %3 chamadas, e a placa tem %4 portas: cada chamada usa duas "
                               "portas (RTP e RTCP)")
                    .arg(m_settings.rtpPortMin)
                    .arg(m_settings.rtpPortMax)
                    .arg(pairs)
                    .arg(ports);
        return false;
    }
    // For 16 ports this reserves 64 + 64 = 128 descriptors.
    LibreLoop::reserveDescriptors(64 + 4 * ports);   // each call: two RTP sockets, two captures
    m_loop = std::make_unique<Loop>();
    Loop *loop = m_loop.get();
    loop->owner = this;
    loop->counters = &m_counters;
    // The counters outlive each loop, so a drain from the run before would otherwise still show.
    m_counters.draining = false;
    loop->board = &board;
    loop->ports = ports;
    loop->settings = m_settings;
    {
        // The table gets its size before the loop starts, because a call may be answered as soon
        // as it does, and carry ignores a port beyond the table.
        std::lock_guard lock(m_carriedMutex);
        m_carried.assign(std::size_t(ports), {});
        m_open = true;
    }
    if (!loop->loop.start([loop](QString *why) { return loop->setup(why); }, [loop] { loop->finish(); }, error)) {
        m_loop.reset();
        std::lock_guard lock(m_carriedMutex);
        m_open = false;
        return false;
    }
    QStringList allowed;
    for (const auto &[network, prefix] : m_settings.allow)
        allowed << QStringLiteral("%1/%2").arg(network.toString()).arg(prefix);
    QStringList where;
    {
        std::lock_guard lock(loop->boundMutex);
        where = loop->boundAll;
    }
    qCInfo(lcSip).noquote() << QStringLiteral(
                                   "linhas SIP em %1, %2 portas; chamam %3; RTP %4-%5%6; silêncio %7 s; toques %8; "
                                   "sem atender %9 s; jitter %10 ms")
                                   .arg(where.join(QStringLiteral(", ")))
                                   .arg(ports)
                                   .arg(allowed.join(QStringLiteral(", ")))
                                   .arg(m_settings.rtpPortMin)
                                   .arg(m_settings.rtpPortMax)
                                   .arg(m_settings.rtpLatching ? QStringLiteral(" (preso à primeira origem)")
                                                               : QString())
                                   .arg(m_settings.rtpTimeoutSeconds)
                                   .arg(m_settings.maxRings)
                                   .arg(m_settings.ringTimeoutSeconds)
                                   .arg(m_settings.jitterBufferMs);
    return true;
}

void SipLines::close()
{
    if (!m_loop)
        return;
    {
        // From here on no new job is posted and the lanes find no media. A lane in the middle of a
        // beat keeps its own references, so clearing the table does not pull a call from under it.
        std::lock_guard lock(m_carriedMutex);
        m_open = false;
        m_carried.clear();
    }
    Loop *loop = m_loop.get();
    // The calls are ended and the registration let go on the loop, while the stack can still send;
    // settled then tells when the wait may end early.
    loop->loop.stop(
        [loop] {
            loop->endAll();
            // A registration let go sends its un-REGISTER; the finish waits for its answer.
            loop->unregister();
        },
        std::chrono::milliseconds(kFinishGraceMs), [loop] { return loop->settled(); },
        std::chrono::milliseconds(kUnregisterWaitMs));
    // Logged before the reset because localAddress reads from the loop.
    qCInfo(lcSip).noquote() << QStringLiteral("linhas SIP em %1 fechadas").arg(localAddress());
    m_loop.reset();
}

void SipLines::answer(std::int16_t port, std::uint64_t call)
{
    // The job keeps a bare pointer to the loop. It stays valid because jobs are posted only while
    // m_open is set, and close stops the loop before destroying it. The answer itself happens
    // later, on the loop.
    std::lock_guard lock(m_carriedMutex);
    if (m_open)
        m_loop->loop.post([loop = m_loop.get(), port, call] { loop->answer(port, call); });
}

void SipLines::hangUp(std::int16_t port, std::uint64_t call)
{
    std::lock_guard lock(m_carriedMutex);
    if (m_open)
        m_loop->loop.post([loop = m_loop.get(), port, call] { loop->hangUp(port, call); });
}

CallFigures SipLines::figures(std::int16_t port, std::uint64_t call) const
{
    std::lock_guard lock(m_carriedMutex);
    if (port < 1 || std::size_t(port) > m_carried.size())
        return {};
    const Carried &c = m_carried[std::size_t(port - 1)];
    // The call must match as well as the port, so that a call already over does not get the
    // figures of the one that followed it there.
    return c.call == call && c.media ? c.media->figures() : CallFigures{};
}

void SipLines::drain()
{
    std::lock_guard lock(m_carriedMutex);
    if (m_open)
        m_loop->loop.post([loop = m_loop.get()] {
            // Set on the loop, between its jobs, so that no request sees the change halfway.
            // Nothing here lifts a drain except a new open.
            loop->draining = true;
            loop->counters->draining = true;
            qCInfo(lcSip).noquote() << QStringLiteral("linhas SIP terminando: chamadas novas e OPTIONS recebem 503; %1 "
                                                      "em curso seguem")
                                           .arg(loop->calls.size());
        });
}

// Puts a call's media on its port, or takes it off when media is null. Ports count from 1, so port
// 1 is entry 0; one outside the table is ignored.
void SipLines::carry(std::int16_t port, std::uint64_t call, std::shared_ptr<CallMedia> media)
{
    std::lock_guard lock(m_carriedMutex);
    if (port < 1 || std::size_t(port) > m_carried.size())
        return;
    Carried &c = m_carried[std::size_t(port - 1)];
    if (media)
        c = Carried{call, std::move(media)};
    else if (c.call == call)
        c = Carried{};
}

void SipLines::carryFrames(Frame *frames, int count)
{
    // Called by every lane of the board's line clock at once, each with its own ports: the
    // table is held only while the lane takes its calls' media, so that lanes never wait for
    // one another, and the SIP thread, which changes the table when a call is answered or
    // ends, waits for a copy of pointers at most.
    const std::int64_t now = CallMedia::nowNs();
    // Kept by each thread between beats, so that after the first few no memory is allocated for it
    // on the audio path.
    static thread_local std::vector<std::shared_ptr<CallMedia>> media;
    media.assign(std::size_t(count), nullptr);
    {
        std::lock_guard lock(m_carriedMutex);
        // Once the lines are closed no entry is filled, so the frames below send nothing and come
        // back with heardSet false.
        for (int i = 0; i < count && m_open; ++i) {
            const Frame &f = frames[i];
            if (f.port < 1 || std::size_t(f.port) > m_carried.size())
                continue;
            const Carried &c = m_carried[std::size_t(f.port - 1)];
            // A frame still naming a call that has ended gets no media, even if another call
            // already has the port.
            if (c.call == f.call)
                media[std::size_t(i)] = c.media;
        }
    }
    // Every call's packets first, so that each leaves at the same point of every beat.
    SipCounters::Beat beat;
    for (int i = 0; i < count; ++i) {
        if (CallMedia *m = media[std::size_t(i)].get())
            m->send(frames[i].samples, LineFrameSamples, now, &beat);
    }
    for (int i = 0; i < count; ++i) {
        Frame &f = frames[i];
        CallMedia *m = media[std::size_t(i)].get();
        f.heardSet = m && m->receive(f.heard, LineFrameSamples, now, &beat);
    }
    // The beat is counted in a local and added once, instead of touching the shared counters for
    // every packet.
    m_counters.add(beat);
    // A call that ended meanwhile is let go here, after its last beat.
    media.clear();
}

QString SipLines::localAddress() const
{
    if (!m_loop)
        return {};
    std::lock_guard lock(m_loop->boundMutex);
    // Without UDP it falls back to the first entry of the map. The default argument is evaluated
    // even when UDP is found, and first() needs a map that is not empty, hence the test.
    return m_loop->boundBy.value(SipSettings::Transport::Udp,
                                 m_loop->boundBy.isEmpty() ? QString() : m_loop->boundBy.first());
}

QString SipLines::localAddress(SipSettings::Transport transport) const
{
    if (!m_loop)
        return {};
    std::lock_guard lock(m_loop->boundMutex);
    // Empty when nothing is bound for that transport; unlike the form without an argument, it does
    // not fall back to another.
    return m_loop->boundBy.value(transport);
}
