#pragma once

// Checks of a SIP request that decide, before any state is kept for it, whether it can be
// answered and taken. For this folder's .cpp files; each is a pure function of the request.
#include <QString>
#include <QStringList>

#include "Libre.h"

namespace SipChecks {

// Whether a response can go back to the request's first Via: it has one, of the transport
// the request came on, with a port from 1 to 65535 (or none: the transport's own), a host
// that is an IP address other than unspecified, broadcast or multicast or a well-formed name,
// and no maddr. The response goes to the address the request came from (RFC 3261 18.2.2,
// RFC 3581), so a name is never looked up. False, with the reason, otherwise.
bool viaAnswerable(const sip_msg *msg, QString *why);

// Whether the request's Require names extensions the lines do not support (all but "timer"):
// then why, for the log, and the Unsupported header its 420 carries.
bool lacksRequired(const sip_msg *msg, QString *why, QByteArray *unsupported);

// RFC 4028 session timer of a request: its Session-Expires (0 when it has none), its
// refresher ("uac", "uas" or empty) and whether the sender supports timer.
struct SessionTimer {
    int seconds = 0;
    QString refresher;
    bool supported = false;
    bool malformed = false;
};
SessionTimer sessionTimer(const sip_msg *msg);

// Sends a response to where the request came from, whatever its Via says: for a request
// whose Via cannot be answered. Keeps no state.
void replyToSource(::sip *stack, const sip_msg *msg, std::uint16_t code, const char *reason);

// Whether the request's Allow lists the method.
bool allows(const sip_msg *msg, const char *method);

} // namespace SipChecks
