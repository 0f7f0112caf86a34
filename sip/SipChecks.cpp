/*
 * Judges parsed SIP messages by their headers and builds the raw answers and rewritten copies that
 * follow from those judgements. The checks read libre's sip_msg without changing it and hand back
 * a verdict, with the reason or the header text for the caller to log or send. One function writes
 * a response by echoing the request's own headers, so it needs no transaction or dialog. Nothing
 * is remembered between calls: what a later step needs, such as the To tag, travels in the message
 * or in the arguments.
 */
#include "SipChecks.h"

#include "NetText.h"

#include <cstdint>
#include <utility>

#include <QRegularExpression>

namespace SipChecks {

namespace {

bool wellFormedName(const QString &host)
{
    // One label holds 1 to 63 characters: a first, up to 61 in the middle and a last. A hyphen is
    // accepted only in the middle.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (host.isEmpty() || host.size() > 253)
        return false;
    // One final dot marks a fully qualified name and is dropped. A second one leaves an empty
    // label, so "a.." fails, as does "." alone.
    const QString trimmed = host.endsWith(QLatin1Char('.')) ? host.chopped(1) : host;
    for (const QString &part : trimmed.split(QLatin1Char('.'))) {
        if (!label.match(part).hasMatch())
            return false;
    }
    return true;
}

} // namespace

bool viaAnswerable(const sip_msg *msg, QString *why)
{
    // The reason is optional here, unlike in lacksRequired and lengthFrames, which write through
    // their pointers unchecked.
    const auto refuse = [why](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (!sip_msg_hdr(msg, SIP_HDR_VIA) || !pl_isset(&msg->via.sentby))
        return refuse(QStringLiteral("sem Via"));
    if (msg->via.tp != msg->tp)
        return refuse(QStringLiteral("o Via não é do transporte em que a requisição chegou"));
    // msg_param_decode returns 0 when the parameter is found, so success here means refusal.
    pl maddr{};
    if (msg_param_decode(&msg->via.params, "maddr", &maddr) == 0)
        return refuse(QStringLiteral("o Via pede resposta por maddr"));
    const QString sentBy = NetText::printable(msg->via.sentby);
    // Group 1 is a bracketed IPv6 address, group 2 any other host, group 3 the port: "[::1]:5060"
    // gives "::1", nothing and "5060". An IPv6 address without brackets does not match, since its
    // colons could not be told from the port's.
    static const QRegularExpression form(QStringLiteral("^(?:\\[([0-9A-Fa-f:.]+)\\]|([^:\\[\\]]+))(?::(\\d{1,5}))?$"));
    const auto m = form.match(sentBy);
    if (!m.hasMatch())
        return refuse(QStringLiteral("Via \"%1\" não é host:porta").arg(sentBy));
    if (m.capturedLength(3) > 0) {
        const int port = m.captured(3).toInt();
        if (port < 1 || port > 65535)
            return refuse(QStringLiteral("Via \"%1\" com porta %2").arg(sentBy).arg(port));
    }
    const QString host = m.captured(1).isEmpty() ? m.captured(2) : m.captured(1);
    const QHostAddress address(host);
    // Text that parses as an address is judged as one. The rest must be a name, and brackets rule
    // that out: "[abc]" is refused although "abc" would pass.
    if (!address.isNull()) {
        if (address.isMulticast() || address.isBroadcast() || address == QHostAddress::AnyIPv4
            || address == QHostAddress::AnyIPv6)
            return refuse(QStringLiteral("Via \"%1\" não é endereço de uma máquina").arg(sentBy));
    } else if (!m.captured(1).isEmpty() || !wellFormedName(host)) {
        return refuse(QStringLiteral("Via \"%1\" com host malformado").arg(sentBy));
    }
    return true;
}

bool lacksRequired(const sip_msg *msg, QString *why, QByteArray *unsupported)
{
    QStringList out;
    for (const le *e = list_head(&msg->hdrl); e; e = e->next) {
        const auto *h = static_cast<const sip_hdr *>(e->data);
        if (h->id != SIP_HDR_REQUIRE)
            continue;
        const QString option = NetText::printable(h->val).trimmed();
        // An option repeated with the same spelling is listed once, while "timer" is recognised in
        // any case.
        if (!option.isEmpty() && option.compare(QLatin1String("timer"), Qt::CaseInsensitive) != 0
            && !out.contains(option))
            out << option;
    }
    if (out.isEmpty())
        return false;
    *why = QStringLiteral("Require: %1").arg(out.join(QStringLiteral(", ")));
    *unsupported = QStringLiteral("Unsupported: %1\r\n").arg(out.join(QStringLiteral(", "))).toLatin1();
    return true;
}

SessionTimer sessionTimer(const sip_msg *msg)
{
    SessionTimer t;
    // Requiring the extension implies supporting it, so either header counts.
    t.supported = sip_msg_hdr_has_value(msg, SIP_HDR_SUPPORTED, "timer")
        || sip_msg_hdr_has_value(msg, SIP_HDR_REQUIRE, "timer");
    const sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_SESSION_EXPIRES);
    if (!h)
        return t;
    // delta-seconds *( ";" se-params ): "1800;refresher=uac"
    pl seconds{}, params{};
    // Each bracketed class fills one pointer: the blanks are discarded, "1800" goes to seconds and
    // ";refresher=uac" to params. Nine digits at most keep the value within an int. A failure here
    // leaves seconds at 0, but a bad refresher below does not, so callers must look at malformed
    // first.
    if (re_regex(h->val.p, h->val.l, "[ \t]*[0-9]+[^]*", nullptr, &seconds, &params) != 0 || seconds.l > 9) {
        t.malformed = true;
        return t;
    }
    t.seconds = int(pl_u32(&seconds));
    pl refresher{};
    if (msg_param_decode(&params, "refresher", &refresher) == 0)
        t.refresher = NetText::printable(refresher).toLower();
    if (!t.refresher.isEmpty() && t.refresher != QLatin1String("uac") && t.refresher != QLatin1String("uas"))
        t.malformed = true;
    return t;
}

// With toSource the top Via is echoed untouched and the response goes to the packet's source.
// Without it, the Via is completed and the destination follows from it. If any write fails,
// nothing is sent.
void reply(::sip *stack, const sip_msg *msg, std::uint16_t code, const char *reason, const QByteArray &toTag,
           bool toSource)
{
    mbuf *mb = mbuf_alloc(512);
    if (!mb)
        return;
    int err = mbuf_printf(mb, "SIP/2.0 %u %s\r\n", code, reason);
    bool first = true, rport = false;
    for (const le *e = list_head(&msg->hdrl); e; e = e->next) {
        const auto *h = static_cast<const sip_hdr *>(e->data);
        switch (h->id) {
        case SIP_HDR_VIA:
            // Only the topmost Via is completed. Those below it belong to earlier hops and fall
            // through to be copied as they came, in their original order.
            if (std::exchange(first, false) && !toSource) {
                // As libre's replies (RFC 3581): the source's port in rport, its address in received.
                pl rp{};
                err |= mbuf_printf(mb, "%r: ", &h->name);
                // Zero means rport is present, and rp then spans it so that it can be cut out and
                // written again with a value. From port 40000, ";rport;branch=x" becomes
                // ";branch=x;rport=40000", followed by received.
                if (!msg_param_exists(&msg->via.params, "rport", &rp)) {
                    err |= mbuf_write_pl_skip(mb, &h->val, &rp);
                    err |= mbuf_printf(mb, ";rport=%u", sa_port(&msg->src));
                    rport = true;
                } else {
                    err |= mbuf_write_pl(mb, &h->val);
                }
                if (rport || !sa_cmp(&msg->src, &msg->via.addr, SA_ADDR))
                    err |= mbuf_printf(mb, ";received=%j", &msg->src);
                err |= mbuf_write_str(mb, "\r\n");
                break;
            }
            [[fallthrough]];
        case SIP_HDR_FROM:
        case SIP_HDR_CALL_ID:
        case SIP_HDR_CSEQ:
            err |= mbuf_printf(mb, "%r: %r\r\n", &h->name, &h->val);
            break;
        case SIP_HDR_TO:
            // A To that already has a tag keeps it. Otherwise toTag is appended, its length given
            // explicitly through %b.
            err |= mbuf_printf(mb, "%r: %r%s%b\r\n", &h->name, &h->val, pl_isset(&msg->to.tag) ? "" : ";tag=",
                               pl_isset(&msg->to.tag) ? "" : toTag.constData(),
                               pl_isset(&msg->to.tag) ? std::size_t(0) : std::size_t(toTag.size()));
            break;
        default:
            break;
        }
    }
    err |= mbuf_printf(mb, "Content-Length: 0\r\n\r\n");
    // Sending starts at the buffer's position, which the writes left at the end.
    mb->pos = 0;
    sa dst = msg->src;
    // The rport flag makes the answer go to the source's port instead of the one in the Via.
    if (!toSource)
        sip_reply_addr(&dst, msg, rport);
    if (!err)
        sip_send(stack, msg->sock, msg->tp, &dst, mb);
    mem_deref(mb);
}

QByteArray libreTag(const sip_msg *msg)
{
    // Zero-padded to 16 hex digits, as libre writes the tag in its own replies: 0xab becomes
    // "00000000000000ab". Without the padding, the two would not match as To tags.
    return QByteArray::number(qulonglong(msg->tag), 16).rightJustified(16, '0');
}

bool lengthFrames(const sip_msg *msg, QString *why)
{
    QList<QByteArray> lengths;
    for (const le *e = list_head(&msg->hdrl); e; e = e->next) {
        const auto *h = static_cast<const sip_hdr *>(e->data);
        if (h->id == SIP_HDR_CONTENT_LENGTH)
            lengths << QByteArray(h->val.p, qsizetype(h->val.l)).trimmed();
    }
    if (lengths.isEmpty())
        return true;   // a datagram's body is what follows the headers
    const QByteArray &text = lengths.first();
    // Ten digits at most, so the later conversion cannot overflow before it is compared with
    // MessageCap.
    bool digits = !text.isEmpty() && text.size() <= 10;
    for (char c : text)
        digits = digits && c >= '0' && c <= '9';
    const auto refuse = [why](const QString &reason) {
        *why = reason;
        return false;
    };
    // Repeats are tolerated only when their bytes agree: "5" twice passes, "5" with "05" does not.
    if (lengths.size() > 1 && lengths.count(text) != lengths.size())
        return refuse(QStringLiteral("Content-Length dado %1 vezes, com valores diferentes").arg(lengths.size()));
    if (!digits)
        return refuse(QStringLiteral("Content-Length \"%1\" não é um número").arg(NetText::printable(text)));
    if (text.toULongLong() > std::uint64_t(MessageCap))
        return refuse(QStringLiteral("Content-Length %1 passa do limite de %2 bytes de uma mensagem")
                          .arg(QString::fromLatin1(text))
                          .arg(MessageCap));
    return true;
}

std::uint32_t grantedExpires(const sip_msg *msg, std::uint32_t asked)
{
    // The Expires header replaces the asked value, and a Contact's expires parameter replaces
    // both: asked 3600, Expires 1800 and ";expires=600" give 600.
    std::uint32_t granted = pl_isset(&msg->expires) ? pl_u32(&msg->expires) : asked;
    sip_msg_hdr_apply(msg, true, SIP_HDR_CONTACT, [](const sip_hdr *hdr, const sip_msg *, void *arg) {
        sip_addr c{};
        pl value{};
        if (sip_addr_decode(&c, &hdr->val) == 0 && msg_param_decode(&c.params, "expires", &value) == 0) {
            *static_cast<std::uint32_t *>(arg) = pl_u32(&value);
            // Returning true ends the walk, so the first Contact carrying the parameter decides.
            return true;
        }
        return false;
    }, &granted);
    return granted;
}

bool contactElsewhere(const sip_msg *msg, QString *contact)
{
    const sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_CONTACT);
    // With a Record-Route, later requests of the dialog go through the proxy it names, so the
    // Contact's address is not compared.
    if (!h || sip_msg_hdr(msg, SIP_HDR_RECORD_ROUTE))
        return false;
    sip_addr addr{};
    if (sip_addr_decode(&addr, &h->val) != 0)
        return false;
    *contact = NetText::printable(addr.auri);
    sa at{};
    // A name, or an address and port other than the source's.
    return sa_set(&at, &addr.uri.host, sip_transp_port(msg->tp, addr.uri.port)) != 0 || !sa_cmp(&at, &msg->src, SA_ALL);
}

// The caller owns the returned message and must release it. Null means that it was not a request,
// had no readable Contact, or could not be rebuilt.
sip_msg *withContactAtSource(const sip_msg *msg)
{
    const sip_hdr *h = sip_msg_hdr(msg, SIP_HDR_CONTACT);
    sip_addr addr{};
    if (!msg->req || !h || sip_addr_decode(&addr, &h->val) != 0)
        return nullptr;
    mbuf *mb = mbuf_alloc(msg->mb->end + 128);
    if (!mb)
        return nullptr;
    // The message as it came, from its request line on, its Contact's value alone written anew.
    const auto *start = reinterpret_cast<const std::uint8_t *>(msg->met.p);
    const auto *value = reinterpret_cast<const std::uint8_t *>(h->val.p);
    // Three pieces are joined: everything before the Contact's value, the new value, and
    // everything after it, body included. The body is unchanged, so its Content-Length still
    // holds.
    int err = mbuf_write_mem(mb, start, std::size_t(value - start));
    err |= mbuf_printf(mb, "<sip:%r@%J%s>", &addr.uri.user, &msg->src, sip_transp_param(msg->tp));
    err |= mbuf_write_mem(mb, value + h->val.l, std::size_t(msg->mb->buf + msg->mb->end - (value + h->val.l)));
    mb->pos = 0;
    sip_msg *copy = nullptr;
    if (!err && sip_msg_decode(&copy, mb) == 0) {
        // These fields come from the transport or from libre, not from the text, so decoding
        // cannot restore them. The socket takes a reference of its own because the copy releases
        // it when freed.
        copy->tag = msg->tag;   // the To tag the dialog and the answers share
        copy->src = msg->src;
        copy->dst = msg->dst;
        copy->tp = msg->tp;
        copy->sock = mem_ref(msg->sock);
    }
    mem_deref(mb);
    return copy;
}

// A request without an Allow header gives false, just like one whose Allow omits the method.
bool allows(const sip_msg *msg, const char *method)
{
    return sip_msg_hdr_has_value(msg, SIP_HDR_ALLOW, method);
}

} // namespace SipChecks
