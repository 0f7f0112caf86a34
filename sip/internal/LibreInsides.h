#pragma once

// What the lines need of libre 1.1.0 that its API does not offer, in this one place: each
// piece rests on the layout of a libre structure, copied here from libre 1.1.0's own
// sources, and checked against the running libre before it is used, so that another layout
// refuses to start rather than write where it should not (tst_sipparts' libreInsides fails
// then too). For this folder's .cpp files.
#include <QString>

#include "Libre.h"

namespace LibreInsides {

// Puts a listener ahead of every other, libre's own transactions' included: libre keeps
// them in the order they came, and has no call to put one first. False, with nothing
// moved, when the listener is not laid out as libre 1.1.0's.
bool putFirst(sip_lsnr *listener, QString *why);

// Called for each connection libre's TCP or TLS transport accepted, before it reads a byte
// or starts TLS on it, with the peer and the connection's descriptor. True lets libre take
// the connection; false closes it at once.
using Admit = bool (*)(const sa &peer, int fd, sip_transp tp, void *arg);
// Then, for a connection let in, with libre's TCP connection, on which a helper may be put
// (tcp_register_helper) before any byte came. Null when libre's connection is not laid out as
// 1.1.0's: the connection is then closed.
using Taken = void (*)(int fd, tcp_conn *connection, void *arg);
struct Gate;

// Puts admit and taken around the accepts of the TCP or TLS transport last added to the
// stack, and raises its listen backlog to backlog. Null, with the reason, when the transport
// is not laid out as libre 1.1.0's. Released once the stack is gone.
Gate *gateNewest(::sip *stack, sip_transp tp, int backlog, Admit admit, Taken taken, void *arg, QString *why);
void release(Gate *gate);

} // namespace LibreInsides
