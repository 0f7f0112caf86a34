#pragma once

// Text that came from the network, made safe for a log or a terminal, and the other small
// conversions between libre's types and Qt's that this folder's .cpp files share.
#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include "Libre.h"

namespace NetText {

// The bytes as UTF-8 text with every control character (C0, DEL, C1: escape sequences, CR,
// LF, NUL) written as \xNN, so that nothing a peer sends can change what a log shows.
QString printable(const char *data, std::size_t size);
inline QString printable(const pl &p) { return printable(p.p, p.l); }
inline QString printable(const QByteArray &bytes) { return printable(bytes.constData(), std::size_t(bytes.size())); }

// "127.0.0.1:5060", "[::1]:5060".
QString address(const sa &address);
QHostAddress host(const sa &address);
// libre's text for an error number ("Connection refused").
QString error(int err);
// A SIP URI as libre's requests take it: they know only sip:, so sips:X is sip:X;transport=tls.
QByteArray requestUri(const QString &uri);

// The address of this machine that reaches target, with port 0: what the kernel would send
// from. False when no route leads there.
bool sourceFor(const sa &target, sa *source);

} // namespace NetText
