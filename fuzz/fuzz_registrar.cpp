// A registrar's answer to the board's REGISTER, as its registration reads it: the lifetime a
// 2xx grants, a 423's Min-Expires, and a 401 or 407's challenge taken by libre's digest.
#include "FuzzCheck.h"

#include "LibreProcess.h"
#include "SipChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const LibreProcess process;
    mbuf *mb = mbuf_alloc(size + 1);
    mbuf_write_mem(mb, data, size);
    mb->pos = 0;
    sip_msg *msg = nullptr;
    if (sip_msg_decode(&msg, mb) == 0 && !msg->req) {
        SipChecks::grantedExpires(msg, 300);
        if (const sip_hdr *min = sip_msg_hdr(msg, SIP_HDR_MIN_EXPIRES))
            pl_u32(&min->val);
        sip_auth *auth = nullptr;
        sip_auth_alloc(&auth, [](char **user, char **password, const char *, void *) {
            return str_dup(user, "placa1") | str_dup(password, "segredo");
        }, nullptr, false);
        sip_auth_authenticate(auth, msg);
        mem_deref(auth);
    }
    mem_deref(msg);
    mem_deref(mb);
    return 0;
}
