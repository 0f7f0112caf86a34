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

// Sends a response made of the request's Via, From, To, Call-ID and CSeq as libre's replies
// are, with toTag on a To that has none (libre's own replies put a tag of their own there):
// to where libre's reply would go, or, with toSource, to where the request came from
// whatever its Via says (for a Via that cannot be answered). Keeps no state.
void reply(::sip *stack, const sip_msg *msg, std::uint16_t code, const char *reason, const QByteArray &toTag,
           bool toSource = false);
// The To tag libre's replies to msg carry.
QByteArray libreTag(const sip_msg *msg);

// Whether the request's Content-Length can frame it: one value, a number, within the
// message cap; false with why.
bool lengthFrames(const sip_msg *msg, QString *why);
constexpr int MessageCap = 65536;   // libre's own for a stream

// The lifetime a registrar's 2xx grants: its Contact's expires (the first that has one),
// else its Expires header, else what was asked.
std::uint32_t grantedExpires(const sip_msg *msg, std::uint32_t asked);

// Where a request's Contact leads, when it is not where the request came from and no proxy
// stays in the dialog (no Record-Route): behind a NAT, the caller's private address. Then
// *contact is its text, for the log. False when the Contact is the source, or there is none.
bool contactElsewhere(const sip_msg *msg, QString *contact);
// The request again with its Contact naming where it came from (its transport too), so that
// a dialog made or updated from it sends its requests back the way the request came: for
// TCP and TLS, on its connection. Null when it cannot be made. To be let go (mem_deref).
sip_msg *withContactAtSource(const sip_msg *msg);

// Whether the request's Allow lists the method.
bool allows(const sip_msg *msg, const char *method);

} // namespace SipChecks
