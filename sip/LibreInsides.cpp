#include "LibreInsides.h"

#include <sys/socket.h>

namespace {

// libre 1.1.0, src/sip/sip.h: struct sip begins with its list of transports, and a listener
// with its list element.
struct SipMirror {
    list transpl;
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
    TcpSockMirror *sock = nullptr;
    tcp_conn_h *connh = nullptr;   // libre's own
    void *connArg = nullptr;
    Admit admit = nullptr;
    void *arg = nullptr;

    static void onConnect(const sa *peer, void *arg)
    {
        auto *g = static_cast<Gate *>(arg);
        if (g->admit(*peer, g->sock->fdc, g->arg))
            g->connh(peer, g->connArg);
        else
            tcp_reject(reinterpret_cast<tcp_sock *>(g->sock));
    }
};

bool putFirst(sip_lsnr *listener, QString *why)
{
    auto *element = &reinterpret_cast<ListenerMirror *>(listener)->element;
    if (element->data != listener || !element->list) {
        *why = QStringLiteral("o ouvinte SIP da libre não tem o formato da versão 1.1.0");
        return false;
    }
    list *all = element->list;
    list_unlink(element);
    list_prepend(all, element, listener);
    return true;
}

Gate *gateNewest(::sip *stack, sip_transp tp, int backlog, Admit admit, void *arg, QString *why)
{
    auto *transports = &reinterpret_cast<SipMirror *>(stack)->transpl;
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
    auto *g = new Gate{sock, sock->connh, sock->arg, admit, arg};
    sock->connh = &Gate::onConnect;
    sock->arg = g;
    return g;
}

void release(Gate *gate)
{
    delete gate;
}

} // namespace LibreInsides
