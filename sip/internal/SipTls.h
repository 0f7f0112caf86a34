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
    bool verifyClients = false; // ask who connects to us for a certificate that chains to ca
};

// A TLS context for libre's SIP transports, or null with the reason. TLS 1.2 with
// forward-secret AEAD suites alone (Mozilla's "intermediate" profile), TLS 1.3 as OpenSSL
// offers it; no renegotiation.
tls *make(const Options &options, QString *error);

// The suites offered for TLS 1.2, in OpenSSL's names.
extern const char *const Tls12Suites;

} // namespace SipTls
