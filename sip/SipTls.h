#pragma once

// The TLS of the SIP lines and of the call tool: the board's certificate for those who
// connect to it, and, for the connections it opens itself (to a registrar or a proxy), the
// check that the far end's certificate chains to the CA given (or the system's) and names
// the host it was reached by. For this folder's .cpp files.
#include <QString>

#include "Libre.h"

namespace SipTls {

struct Options {
    QString certificate, key;   // PEM files; empty: no certificate of our own
    QString ca;                 // PEM file; empty: the system's CAs
    bool verify = true;
    QString host;               // the name or address the certificate of the far end must carry
};

// A TLS context for libre's SIP transports, or null with the reason.
tls *make(const Options &options, QString *error);

} // namespace SipTls
