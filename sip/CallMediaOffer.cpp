// The SDP and SRTP side of a call's audio: what an offer or answer agrees, the keys of SRTP
// (SDES), and the SDP the board sends. The sockets' side is CallMedia.cpp.
#include "CallMedia.h"

#include "NetText.h"

#include <QByteArray>

#include <sys/socket.h>

#include <cstring>

namespace {

const char *familyName(int af)
{
    return af == AF_INET6 ? "IPv6" : "IPv4";
}

// A stream of the offer the call does not take is refused with port 0 and, as RFC 3264 asks,
// the offer's own first format; libre writes 0 there.
QByteArray echoRefusedFormats(const QByteArray &sdp, const sdp_session *session, const sdp_media *taken)
{
    // The text is split and joined on '\n' alone, so a '\r' stays with its line and the lines not
    // rewritten come out byte for byte.
    QList<QByteArray> lines = sdp.split('\n');
    const le *media = list_head(sdp_session_medial(session, false));
    for (QByteArray &line : lines) {
        if (!line.startsWith("m="))
            continue;
        // The media list moves on with each m= line, also when that line is then left alone;
        // otherwise the later lines would be paired with the wrong stream.
        const auto *m = media ? static_cast<const sdp_media *>(media->data) : nullptr;
        media = media ? media->next : nullptr;
        if (!m || m == taken)
            continue;
        const QByteArray body = line.endsWith('\r') ? line.chopped(1) : line;
        const QList<QByteArray> fields = body.split(' ');
        const le *first = list_head(sdp_media_format_lst(m, false));
        // Only the short form with port 0 and a single format is rewritten: when the offer's first
        // format was 96, "m=video 0 RTP/AVP 0" becomes "m=video 0 RTP/AVP 96".
        if (fields.size() != 4 || fields[1] != "0" || !first)
            continue;
        const auto *fmt = static_cast<const sdp_format *>(first->data);
        line = fields[0] + ' ' + fields[1] + ' ' + fields[2] + ' ' + QByteArray(fmt->id)
            + (line.endsWith('\r') ? "\r" : "");
    }
    return lines.join('\n');
}

} // namespace

// Reads what libre decoded into m_media, so sdp_decode must have run first. *out is written only
// on success, *why only on failure. Despite the const, agreeCrypto may write our key into the
// local SDP, which is why it runs after the other checks.
bool CallMedia::agree(Agreed *out, QString *why) const
{
    Agreed a;
    // A remote port of 0 means that the far end has no such stream or turned it down.
    if (!sdp_media_rport(m_media)) {
        *why = QStringLiteral("nenhum fluxo de áudio RTP/AVP na oferta");
        return false;
    }
    // The far end's order decides: with "8 0" the loop stops at 8 and alaw is true. Formats libre
    // did not match with one of ours have sup false and are passed over.
    for (le *e = list_head(sdp_media_format_lst(m_media, false)); e; e = e->next) {
        const auto *fmt = static_cast<const sdp_format *>(e->data);
        if (!fmt->sup)
            continue;
        // Static payload types need no rtpmap (RFC 3551): 0 is PCMU and 8 is PCMA by number.
        const char *name = str_isset(fmt->name) ? fmt->name : fmt->pt == 0 ? "PCMU" : fmt->pt == 8 ? "PCMA" : "";
        if (!str_casecmp(name, "PCMU") || !str_casecmp(name, "PCMA")) {
            a.audioPt = fmt->pt;
            a.alaw = !str_casecmp(name, "PCMA");
            break;
        }
    }
    if (a.audioPt < 0) {
        *why = QStringLiteral("nenhum codec em comum (PCMU, PCMA)");
        return false;
    }
    const sdp_format *events = m_options.events ? sdp_media_rformat(m_media, "telephone-event") : nullptr;
    a.eventPt = events ? events->pt : -1;
    if (const sa *remote = sdp_media_raddr(m_media))
        a.remote = *remote;
    sdp_media_raddr_rtcp(m_media, &a.remoteRtcp);
    // libre keeps the direction as ours: the far end's sendonly is our recvonly.
    const int dir = sdp_media_dir(m_media);
    const bool address = sa_isset(&a.remote, SA_ADDR);   // c=0.0.0.0 is an old-style hold
    // sendrecv carries both bits and inactive neither. Without a remote address both flags are
    // false, whatever the direction says.
    a.send = address && (dir & SDP_SENDONLY);
    a.receive = address && (dir & SDP_RECVONLY);
    if (const char *ptime = sdp_media_rattr(m_media, "ptime")) {
        // At 8 samples per ms, 30 gives 240 samples. Values outside 10 to 60, or text that is no
        // number (atoi gives 0), leave packetSamples at its default.
        const int ms = std::atoi(ptime);
        if (ms >= 10 && ms <= 60)
            a.packetSamples = ms * 8;
    }
    if (!agreeCrypto(&a, why))
        return false;
    *out = a;
    return true;
}

// Chooses between plain RTP and SRTP. A usable key brings SRTP even under RTP/AVP. RTP/SAVP
// without one is refused, and so is RTP/SAVP with encryption None, because the crypto lines are
// then not read.
bool CallMedia::agreeCrypto(Agreed *a, QString *why) const
{
    using E = Options::Encryption;
    const bool savp = !str_casecmp(sdp_media_proto(m_media), "RTP/SAVP");
    // What the walk over the crypto lines leaves behind. key and tag count only when usable is
    // true, as a refused line may already have written into key; any serves only to word the
    // refusal.
    struct Found {
        QByteArray tag;
        std::uint8_t key[30];
        bool any = false;
        bool usable = false;
    } found;
    if (m_options.encryption != E::None) {
        // Returning true ends libre's walk, so the first usable crypto line wins; false goes on to
        // the next.
        sdp_media_rattr_apply(m_media, "crypto", [](const char *, const char *value, void *arg) {
            auto *f = static_cast<Found *>(arg);
            f->any = true;
            // "1 AES_CM_128_HMAC_SHA1_80 inline:KEY[|lifetime]": no MKI, one key.
            const QList<QByteArray> fields = QByteArray(value).simplified().split(' ');
            if (fields.size() < 3 || fields[1] != "AES_CM_128_HMAC_SHA1_80" || !fields[2].startsWith("inline:"))
                return false;
            // "KEY|2^20" passes. "KEY|2^20|1:4" has three parts and "KEY|1:4" a colon in the
            // second: both name an MKI and are passed over.
            const QList<QByteArray> parts = fields[2].mid(7).split('|');
            if (parts.size() > 2 || (parts.size() == 2 && parts[1].contains(':')))
                return false;
            // length goes in as the room in key and comes out as the bytes decoded. The suite
            // takes a 16-byte key and a 14-byte salt: 30 bytes, or 40 base64 characters.
            std::size_t length = sizeof f->key;
            if (base64_decode(parts[0].constData(), std::size_t(parts[0].size()), f->key, &length) != 0
                || length != sizeof f->key)
                return false;
            f->tag = fields[0];
            f->usable = true;
            return true;
        }, &found);
    }
    const bool wanted = savp || found.usable;
    if (!wanted) {
        if (m_options.encryption == E::Required) {
            *why =
                found.any
                    ? QStringLiteral("SRTP exigido ([sip] media_encryption) e a oferta não tem AES_CM_128_HMAC_SHA1_80")
                    : QStringLiteral("SRTP exigido ([sip] media_encryption) e a oferta é RTP sem criptografia");
            return false;
        }
        a->srtp = false;
        return true;
    }
    if (!found.usable) {
        *why = QStringLiteral("RTP/SAVP sem chave AES_CM_128_HMAC_SHA1_80 que as linhas aceitem");
        return false;
    }
    // This refuses the call even when encryption is not Required; it does not fall back to plain
    // RTP.
    if (!m_options.secureSignalling) {
        *why = QStringLiteral("SRTP só com a sinalização em TLS: a chave viaja no SDP");
        return false;
    }
    a->srtp = true;
    std::copy(std::begin(found.key), std::end(found.key), a->remoteKey);
    // An SDES answer must carry the tag of the crypto line it accepts, so our line is written with
    // the tag just found.
    const_cast<CallMedia *>(this)->setOurCrypto(found.tag);
    return true;
}

void CallMedia::setOurCrypto(const QByteArray &tag)
{
    char key[64] = {};
    std::size_t length = sizeof key;
    base64_encode(m_ourKey, sizeof m_ourKey, key, &length);
    // The true replaces an earlier crypto line instead of adding a second. %b is libre's format
    // for a pointer with a length, so both arguments are needed.
    sdp_media_set_lattr(m_media, true, "crypto", "%s AES_CM_128_HMAC_SHA1_80 inline:%b", tag.constData(), key, length);
}

void CallMedia::apply(const Agreed &agreed, bool newOffer)
{
    // A crypto line left from an earlier round must not go out once plain RTP is agreed.
    if (!agreed.srtp)
        sdp_media_del_lattr(m_media, "crypto");
    std::lock_guard lock(m_mutex);
    // The receiving context holds the rollover counter and replay window. It is kept while the far
    // end's key stays the same and built anew only for a new key or when SRTP starts.
    if (agreed.srtp
        && (!m_agreed.srtp
            || !std::equal(std::begin(agreed.remoteKey), std::end(agreed.remoteKey), m_agreed.remoteKey))) {
        mem_deref(m_srtpRx);
        m_srtpRx = nullptr;
        srtp_alloc(&m_srtpRx, SRTP_AES_CM_128_HMAC_SHA1_80, agreed.remoteKey, sizeof agreed.remoteKey, 0);
    }
    // Made once and kept over later offers, so that the sending counter does not start again under
    // the same key.
    if (agreed.srtp && !m_srtpTx)
        srtp_alloc(&m_srtpTx, SRTP_AES_CM_128_HMAC_SHA1_80, m_ourKey, sizeof m_ourKey, 0);
    // Must be worked out before m_agreed is overwritten. SA_ALL compares address and port, so a
    // new port alone counts as a move.
    const bool moved = !sa_cmp(&agreed.remote, &m_agreed.remote, SA_ALL);
    m_agreed = agreed;
    if (newOffer || moved) {
        // A new offer may bring a new source (RFC 3550 8.2); it is heard afresh.
        m_latched = false;
        m_rtcpLatched = false;
        m_ssrcLocked = false;
    }
}

// Decoding has moved the read position, so the caller passes the start it noted beforehand. A
// private copy is kept, together with whether it was an offer, because restoreAgreed must decode
// it in the same role.
void CallMedia::keepAgreed(mbuf *sdp, std::size_t start, bool offer)
{
    mem_deref(m_agreedSdp);
    sdp->pos = start;
    m_agreedSdp = mbuf_alloc(mbuf_get_left(sdp) + 1);
    if (m_agreedSdp)
        mbuf_write_mem(m_agreedSdp, mbuf_buf(sdp), mbuf_get_left(sdp));
    m_agreedSdpWasOffer = offer;
}

void CallMedia::restoreAgreed()
{
    // libre's session now holds what was refused: the last SDP agreed is read again, so
    // that the session in force stays as it was (RFC 3264 8).
    if (!m_agreedSdp)
        return;
    // The position is at the end after the copy was written or last decoded.
    m_agreedSdp->pos = 0;
    sdp_decode(m_sdp, m_agreedSdp, m_agreedSdpWasOffer);
}

// NoCodec stands for every refusal by agree(), also those over encryption or a missing stream;
// reason tells them apart.
CallMedia::Verdict CallMedia::decodeAndAgree(mbuf *sdp, bool offer, Agreed *agreed, QString *reason)
{
    if (!sdp || !mbuf_get_left(sdp) || sdp_decode(m_sdp, sdp, offer) != 0) {
        *reason = QStringLiteral("SDP ilegível");
        return Verdict::Malformed;
    }
    return agree(agreed, reason) ? Verdict::Agreed : Verdict::NoCodec;
}

CallMedia::Verdict CallMedia::takeOffer(mbuf *sdp, QString *why)
{
    QString reason;
    Agreed agreed;
    const std::size_t start = sdp ? sdp->pos : 0;
    Verdict verdict = decodeAndAgree(sdp, true, &agreed, &reason);
    if (verdict == Verdict::Agreed && sa_isset(&agreed.remote, SA_ADDR) && sa_af(&agreed.remote) != sa_af(&m_local)) {
        // The audio goes in the family the far end offered, from an address of ours in it.
        sa local{};
        // Once the RTP socket is open its family is fixed; before that, m_local can still change
        // to the offer's family.
        const bool open = m_rtpFd >= 0;
        if (open || !NetText::sourceFor(agreed.remote, &local)) {
            verdict = Verdict::NoAddress;
            reason = open ? QStringLiteral("o áudio não pode passar de %1 para %2 no meio da chamada")
                                .arg(QLatin1String(familyName(sa_af(&m_local))),
                                     QLatin1String(familyName(sa_af(&agreed.remote))))
                          : QStringLiteral("o áudio é oferecido em %1 (%2) e a placa não tem endereço %1 que chegue lá")
                                .arg(QLatin1String(familyName(sa_af(&agreed.remote))), NetText::address(agreed.remote));
        } else {
            m_local = local;
            sdp_session_set_laddr(m_sdp, &m_local);
            sdp_media_set_laddr(m_media, &m_local);
        }
    }
    if (verdict != Verdict::Agreed) {
        if (why)
            *why = reason;
        restoreAgreed();
        return verdict;
    }
    keepAgreed(sdp, start, true);
    // Our SDP states the packet length agreed: 160 samples are written as 20 ms.
    sdp_media_set_lattr(m_media, true, "ptime", "%d", agreed.packetSamples / 8);
    apply(agreed, true);
    return verdict;
}

CallMedia::Verdict CallMedia::takeAnswer(mbuf *sdp, QString *why)
{
    Agreed agreed;
    QString reason;
    const std::size_t start = sdp ? sdp->pos : 0;
    Verdict verdict = decodeAndAgree(sdp, false, &agreed, &reason);
    // Unlike takeOffer, this cannot switch family: our offer already named m_local.
    if (verdict == Verdict::Agreed && sa_isset(&agreed.remote, SA_ADDR) && sa_af(&agreed.remote) != sa_af(&m_local)) {
        verdict = Verdict::NoAddress;
        reason = QStringLiteral("a resposta põe o áudio em %1 (%2), e a oferta em %3")
                     .arg(QLatin1String(familyName(sa_af(&agreed.remote))), NetText::address(agreed.remote),
                          QLatin1String(familyName(sa_af(&m_local))));
    }
    if (verdict != Verdict::Agreed) {
        if (why)
            *why = reason;
        restoreAgreed();
        return verdict;
    }
    keepAgreed(sdp, start, false);
    apply(agreed, true);
    return verdict;
}

// On success the caller owns *sdp, set at position 0 and ready to read. If sdp_encode fails, *sdp
// is left untouched.
int CallMedia::encode(mbuf **sdp, bool offer)
{
    mbuf *raw = nullptr;
    int err = sdp_encode(&raw, m_sdp, offer);
    if (err)
        return err;
    const QByteArray text =
        echoRefusedFormats(QByteArray(reinterpret_cast<const char *>(raw->buf), qsizetype(raw->end)), m_sdp, m_media);
    mem_deref(raw);
    *sdp = mbuf_alloc(std::size_t(text.size()) + 1);
    if (!*sdp)
        return ENOMEM;
    err = mbuf_write_mem(*sdp, reinterpret_cast<const std::uint8_t *>(text.constData()), std::size_t(text.size()));
    mbuf_set_pos(*sdp, 0);
    return err;
}
