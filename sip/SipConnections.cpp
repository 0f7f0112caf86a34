// Who may hold a TCP or TLS connection to the lines, and for how long. libre accepts every
// connection, starts TLS on it and keeps it 900 s for one CRLF; the lines judge each as it is
// accepted (through LibreInsides, libre having no call for it), so that a stranger costs a
// descriptor for an instant and no handshake, and watch those they let in.
#include "SipLinesLoop.h"

#include "NetText.h"
#include "SipChecks.h"
#include "SipLog.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

constexpr int kBacklog = 1024;
constexpr std::uint64_t kSweepMs = 250;

ino_t inodeOf(int fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) ? st.st_ino : 0;
}

} // namespace

bool SipLines::Loop::gate(sip_transp tp, QString *error)
{
    if (!descriptorLimit) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        descriptorLimit = int(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
        // Each call holds two RTP sockets and two captures; the rest of the program a few dozen.
        descriptorReserve = 64 + 4 * ports;
    }
    QString why;
    LibreInsides::Gate *g =
        LibreInsides::gateNewest(stack, tp, kBacklog, &Loop::admitConnection, &Loop::connectionTaken, this, &why);
    if (!g) {
        if (error)
            *error = why;
        return false;
    }
    gates.push_back(g);
    return true;
}

bool SipLines::Loop::admitConnection(const sa &peer, int fd, sip_transp tp, void *arg)
{
    return static_cast<Loop *>(arg)->admit(peer, fd, tp);
}

bool SipLines::Loop::admit(const sa &peer, int fd, sip_transp tp)
{
    const QString source = NetText::host(peer).toString();
    QString why;
    if (!settings.allows(NetText::host(peer)))
        why = QStringLiteral("endereço fora de [sip] allow");
    else if (fd >= descriptorLimit - descriptorReserve)
        why = QStringLiteral("restam menos de %1 descritores de arquivo (limite %2), guardados para as chamadas")
                  .arg(descriptorReserve)
                  .arg(descriptorLimit);
    else if (int(connections.size()) >= settings.maxConnections)
        why = QStringLiteral("já há %1 conexões ([sip] max_connections)").arg(connections.size());
    else if (connectionsFrom[source] >= settings.maxConnectionsPerAddress)
        why = QStringLiteral("já há %1 conexões deste endereço ([sip] max_connections_per_address)")
                  .arg(connectionsFrom[source]);
    if (!why.isEmpty()) {
        std::int64_t since = 0;
        if (refusals.admit(source + QStringLiteral(" conexão"), CallMedia::nowNs(), &since))
            qCInfo(lcSip).noquote()
                << QStringLiteral("conexão de %1 recusada: %2%3")
                       .arg(NetText::address(peer), why)
                       .arg(since > 1 ? QStringLiteral("; %1 recusadas de %2 nos últimos 10 s").arg(since).arg(source)
                                      : QString());
        if (connectionsFrom[source] == 0)
            connectionsFrom.erase(source);
        return false;
    }
    // A descriptor seen again is a new socket: the one before it closed meanwhile.
    if (const auto old = connections.find(fd); old != connections.end()) {
        if (--connectionsFrom[old->second.source] <= 0)
            connectionsFrom.erase(old->second.source);
        connections.erase(old);
    }
    Connection &c = connections[fd];
    c = Connection{};
    c.source = source;
    c.inode = inodeOf(fd);
    c.acceptedNs = CallMedia::nowNs();
    c.loop = this;
    c.fd = fd;
    c.tp = tp;
    c.peer = peer;
    ++connectionsFrom[source];
    if (!tmr_isrunning(&sweep))
        tmr_start(&sweep, kSweepMs, [](void *arg) { static_cast<Loop *>(arg)->sweepConnections(); }, this);
    return true;
}

void SipLines::Loop::connectionTaken(int fd, tcp_conn *connection, void *arg)
{
    auto *self = static_cast<Loop *>(arg);
    const auto it = self->connections.find(fd);
    if (it == self->connections.end())
        return;
    Connection &c = it->second;
    // Above TLS (its helper is at layer 0): the bytes as the peer wrote them.
    if (!connection || tcp_register_helper(nullptr, connection, 1, nullptr, nullptr, &Loop::onStream, &c) != 0)
        self->closeConnection(fd, c, QStringLiteral("a conexão da libre não tem o formato da versão 1.1.0"));
}

bool SipLines::Loop::onStream(int *, mbuf *mb, bool *, void *arg)
{
    auto &c = *static_cast<Connection *>(arg);
    if (c.closing)
        return true;
    const StreamFramer::Fed fed = c.framer.feed(reinterpret_cast<const char *>(mbuf_buf(mb)), mbuf_get_left(mb));
    if (fed.messages > 0)
        c.carried = true;
    if (!fed.bad)
        return false;
    // What framed goes on; the message that cannot frame is answered 400 from its headers.
    mb->end = mb->pos + fed.good;
    Loop *self = c.loop;
    mbuf *headers = mbuf_alloc(std::size_t(fed.headers.size()) + 1);
    sip_msg *msg = nullptr;
    if (headers
        && mbuf_write_mem(headers, reinterpret_cast<const std::uint8_t *>(fed.headers.constData()),
                          std::size_t(fed.headers.size()))
               == 0) {
        headers->pos = 0;
        if (sip_msg_decode(&msg, headers) == 0) {
            msg->src = c.peer;
            msg->tp = c.tp;
            if (msg->req)
                self->refuse(msg, 400, "Bad Request", fed.why);
        }
    }
    mem_deref(msg);
    mem_deref(headers);
    self->closeConnection(c.fd, c, fed.why);
    return mbuf_get_left(mb) == 0;
}

void SipLines::Loop::closeConnection(int fd, Connection &c, const QString &why)
{
    c.closing = true;
    // libre reads the end of the stream and closes the connection through its own path.
    ::shutdown(fd, SHUT_RDWR);
    std::int64_t since = 0;
    if (refusals.admit(c.source + QStringLiteral(" conexão"), CallMedia::nowNs(), &since))
        qCInfo(lcSip).noquote() << QStringLiteral("conexão de %1 fechada: %2%3")
                                       .arg(c.source, why)
                                       .arg(since > 1 ? QStringLiteral("; %1 conexões de %2 recusadas ou fechadas nos "
                                                                       "últimos 10 s")
                                                            .arg(since)
                                                            .arg(c.source)
                                                      : QString());
}

void SipLines::Loop::sweepConnections()
{
    const std::int64_t now = CallMedia::nowNs();
    const std::int64_t deadline = std::int64_t(settings.connectionTimeoutSeconds) * 1'000'000'000;
    for (auto it = connections.begin(); it != connections.end();) {
        Connection &c = it->second;
        if (inodeOf(it->first) != c.inode) {
            // Closed, by either end: its descriptor is another file now, or none.
            if (--connectionsFrom[c.source] <= 0)
                connectionsFrom.erase(c.source);
            it = connections.erase(it);
            continue;
        }
        if (!c.carried && !c.closing && now - c.acceptedNs > deadline)
            closeConnection(it->first, c,
                            QStringLiteral("nenhuma requisição completa em %1 s ([sip] connection_timeout)")
                                .arg(settings.connectionTimeoutSeconds));
        ++it;
    }
    if (!connections.empty())
        tmr_start(&sweep, kSweepMs, [](void *arg) { static_cast<Loop *>(arg)->sweepConnections(); }, this);
}

SipLines::Loop::Connection *SipLines::Loop::connectionOf(const sip_msg *msg, int *fd)
{
    if (msg->tp != SIP_TRANSP_TCP && msg->tp != SIP_TRANSP_TLS)
        return nullptr;
    tcp_conn *tc = sip_msg_tcpconn(msg);
    *fd = tc ? tcp_conn_fd(tc) : -1;
    const auto it = connections.find(*fd);
    return it != connections.end() && it->second.inode == inodeOf(*fd) ? &it->second : nullptr;
}

bool SipLines::Loop::dropFromStream(const sip_msg *msg)
{
    int fd = -1;
    Connection *c = connectionOf(msg, &fd);
    if (c && c->closing)
        return true;   // what libre had read of it already
    QString why;
    if (SipChecks::lengthFrames(msg, &why)) {
        if (c && msg->req)
            c->carried = true;
        return false;
    }
    // Its body cannot be told from what follows: framed otherwise by another, the rest of a
    // stream would be another message.
    if (msg->req)
        refuse(msg, 400, "Bad Request", why);
    if (fd >= 0) {
        if (!c) {
            // A connection the lines opened: closed all the same.
            const QString source = NetText::host(msg->src).toString();
            c = &connections[fd];
            *c = Connection{};
            c->source = source;
            c->inode = inodeOf(fd);
            c->acceptedNs = CallMedia::nowNs();
            c->carried = true;
            c->loop = this;
            c->fd = fd;
            ++connectionsFrom[source];
            if (!tmr_isrunning(&sweep))
                tmr_start(&sweep, kSweepMs, [](void *arg) { static_cast<Loop *>(arg)->sweepConnections(); }, this);
        }
        closeConnection(fd, *c, why);
    }
    return true;
}
