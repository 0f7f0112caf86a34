/*
 * Reaches into libre's private SIP and TCP structures through local mirror types, to move a
 * listener to the head of its list and to stand between a TCP socket and libre's accept handler.
 * Both operations first check that the memory has the expected shape and give a reason when it
 * does not. A Gate then sits behind the socket's handler, asking admit before libre sees a
 * connection and telling taken once libre has accepted it.
 */
#include "LibreInsides.h"

#include <sys/socket.h>

namespace {

// libre 1.1.0, src/sip/sip.h: struct sip begins with its list of transports, and a listener
// with its list element.
struct SipMirror {
    list transpl;
    list lsnrl;
    list reql;
    hash *ht_ctrans;
    hash *ht_strans;
    hash *ht_strans_mrg;
    // Only transpl and ht_conn are read, but the fields between them must stay, since they set
    // ht_conn's offset.
    hash *ht_conn;
};
struct ListenerMirror {
    le element;
};
// src/sip/transp.c
struct TransportMirror {
    le element;
    sa laddr;
    ::sip *stack;
    tls *tlsContext;
    void *sock;
    sip_transp tp;
};
struct ConnectionMirror {
    le he;
    list ql;
    list kal;
    ::tmr timer;
    ::tmr keepalive;
    sa laddr;
    sa paddr;
    tls_conn *sc;
    tcp_conn *tc;
    mbuf *mb;
    ::sip *stack;
};
// src/tcp/tcp.c
struct TcpSockMirror {
    int fd;
    int fdc;       // the connection just accepted
    tcp_conn_h *connh;
    void *arg;
};

bool listening(int fd, const sa &laddr)
{
    int accepting = 0;
    socklen_t len = sizeof accepting;
    // A number that is no descriptor, or one that is not a listening socket, fails here; the
    // address comparison below then ties it to this transport.
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || !accepting)
        return false;
    sa bound{};
    sa_init(&bound, AF_UNSPEC);
    bound.len = sizeof bound.u;
    if (getsockname(fd, &bound.u.sa, &bound.len) != 0)
        return false;
    return sa_cmp(&bound, &laddr, SA_ALL);
}

} // namespace

namespace LibreInsides {

struct Gate {
    ::sip *stack = nullptr;
    sip_transp tp = SIP_TRANSP_NONE;
    TcpSockMirror *sock = nullptr;
    tcp_conn_h *connh = nullptr;   // libre's own
    void *connArg = nullptr;
    Admit admit = nullptr;
    Taken taken = nullptr;
    void *arg = nullptr;

    // libre's connection just made for the peer on descriptor fd.
    tcp_conn *connectionOf(const sa &peer, int fd) const
    {
        struct Wanted {
            const sa *peer;
            int fd;
            ::sip *stack;
        } wanted{&peer, fd, stack};
        hash *conns = reinterpret_cast<SipMirror *>(stack)->ht_conn;
        // Other peers can share the hash bucket, and the descriptor tells this connection from
        // another one to the same peer.
        le *found = hash_lookup(conns, sa_hash(&peer, SA_ALL), [](le *element, void *w) {
            const auto *c = static_cast<const ConnectionMirror *>(element->data);
            const auto *want = static_cast<const Wanted *>(w);
            return c && &c->he == element && c->stack == want->stack && sa_cmp(&c->paddr, want->peer, SA_ALL) && c->tc
                && tcp_conn_fd(c->tc) == want->fd;
        }, &wanted);
        return found ? static_cast<ConnectionMirror *>(found->data)->tc : nullptr;
    }

    static void onConnect(const sa *peer, void *arg)
    {
        auto *g = static_cast<Gate *>(arg);
        // Copied first, because fdc turns to -1 once libre accepts the connection, and taken still
        // needs the number.
        const int fd = g->sock->fdc;
        if (!g->admit(*peer, fd, g->tp, g->arg)) {
            tcp_reject(reinterpret_cast<tcp_sock *>(g->sock));
            return;
        }
        g->connh(peer, g->connArg);
        if (g->sock->fdc == -1)   // libre took it
            g->taken(fd, g->connectionOf(*peer, fd), g->arg);
    }
};

bool putFirst(sip_lsnr *listener, QString *why)
{
    auto *element = &reinterpret_cast<ListenerMirror *>(listener)->element;
    if (element->data != listener || !element->list) {
        *why = QStringLiteral("o ouvinte SIP da libre não tem o formato da versão 1.1.0");
        return false;
    }
    // Kept before unlinking, which clears the element's own list pointer.
    list *all = element->list;
    list_unlink(element);
    list_prepend(all, element, listener);
    return true;
}

Gate *gateNewest(::sip *stack, sip_transp tp, int backlog, Admit admit, Taken taken, void *arg, QString *why)
{
    auto *transports = &reinterpret_cast<SipMirror *>(stack)->transpl;
    // The tail is the transport added last, so this must run before another one joins the list.
    le *e = transports->tail;
    auto *t = e ? static_cast<TransportMirror *>(e->data) : nullptr;
    if (!t || &t->element != e || t->stack != stack || t->tp != tp) {
        *why = QStringLiteral("os transportes SIP da libre não têm o formato da versão 1.1.0");
        return nullptr;
    }
    auto *sock = static_cast<TcpSockMirror *>(t->sock);
    if (!sock || !listening(sock->fd, t->laddr) || !sock->connh) {
        *why = QStringLiteral("o soquete TCP da libre não tem o formato da versão 1.1.0");
        return nullptr;
    }
    // libre listens with a backlog of 5: a burst of callers would find the queue full.
    ::listen(sock->fd, backlog);
    auto *g = new Gate{stack, tp, sock, sock->connh, sock->arg, admit, taken, arg};
    sock->connh = &Gate::onConnect;
    sock->arg = g;
    return g;
}

// The socket keeps a bare pointer to the gate, so this must wait until the socket can make no more
// onConnect calls.
void release(Gate *gate)
{
    delete gate;
}

} // namespace LibreInsides
