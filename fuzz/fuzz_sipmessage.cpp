// A SIP message from the network as the lines take it over UDP: decoded by libre, then every
// check they make before anything rings (its Via, its Require, its session timer, its
// length, a registrar's lifetime, a caller's digest, the offer in its body). None may crash,
// and what a log would show of its text holds no control character.
#include "FuzzCheck.h"

#include "CallMedia.h"
#include "CallerAuth.h"
#include "LibreProcess.h"
#include "NetText.h"
#include "SipChecks.h"

namespace {

void printable(const pl &p)
{
    for (QChar c : NetText::printable(p))
        FUZZ_CHECK(c.unicode() >= 0x20 && c.unicode() != 0x7f);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const LibreProcess process;
    static CallerAuth auth(QStringLiteral("fxo-console"), QStringLiteral("segredo"));
    mbuf *mb = mbuf_alloc(size + 1);
    mbuf_write_mem(mb, data, size);
    mb->pos = 0;
    sip_msg *msg = nullptr;
    if (sip_msg_decode(&msg, mb) == 0) {
        QString why;
        QByteArray unsupported;
        SipChecks::viaAnswerable(msg, &why);
        if (SipChecks::lacksRequired(msg, &why, &unsupported))
            FUZZ_CHECK(unsupported.startsWith("Unsupported: "));
        const SipChecks::SessionTimer t = SipChecks::sessionTimer(msg);
        FUZZ_CHECK(t.seconds >= 0);
        if (!SipChecks::lengthFrames(msg, &why))
            FUZZ_CHECK(!why.isEmpty());
        SipChecks::allows(msg, "UPDATE");
        SipChecks::grantedExpires(msg, 300);
        printable(msg->met);
        printable(msg->ruri);
        printable(msg->from.auri);
        printable(msg->via.sentby);
        QList<QByteArray> authorizations;
        for (const le *e = list_head(&msg->hdrl); e; e = e->next) {
            const auto *h = static_cast<const sip_hdr *>(e->data);
            if (h->id == SIP_HDR_AUTHORIZATION)
                authorizations << QByteArray(h->val.p, qsizetype(h->val.l));
        }
        const auto v =
            auth.check(QByteArray(msg->met.p, qsizetype(msg->met.l)), QByteArray(msg->ruri.p, qsizetype(msg->ruri.l)),
                       authorizations, QStringLiteral("192.0.2.1"), 1'000'000'000);
        FUZZ_CHECK(!v.accepted());
        if (msg->req && mbuf_get_left(msg->mb) > 0) {
            sa local{};
            sa_set_str(&local, "127.0.0.1", 0);
            auto media = CallMedia::create(local, CallMedia::Options{}, {});
            QString reason;
            if (media->takeOffer(msg->mb, &reason) == CallMedia::Verdict::Agreed) {
                mbuf *answer = nullptr;
                FUZZ_CHECK(media->encode(&answer, false) == 0);
                mem_deref(answer);
            }
        }
    }
    mem_deref(msg);
    mem_deref(mb);
    return 0;
}
