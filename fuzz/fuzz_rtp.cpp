// RTP and SRTP packets, and RTCP, from a call's far end (its own address, so that they pass
// the source check), as the call takes them on its beat: keys, audio through the jitter
// buffer, a new source, refusals counted. The first byte chooses a plain or an SRTP call,
// and whether the far end's packets are protected with the call's key before they leave;
// then packets, each a 16-bit length and its bytes, to the RTP port or (a length's top bit)
// to the RTCP port.
#include "FuzzCheck.h"

#include "CallMedia.h"
#include "LibreProcess.h"
#include "LineBackend.h"

#include <QLoggingCategory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

const QByteArray kKey(30, '\x5a');

struct FarEnd {
    int rtp = -1, rtcp = -1;
    quint16 port = 0;
    FarEnd()
    {
        for (quint16 p = 46000; p < 47000 && rtcp < 0; p += 2) {
            rtp = bindAt(p);
            rtcp = rtp >= 0 ? bindAt(quint16(p + 1)) : -1;
            if (rtcp < 0 && rtp >= 0)
                ::close(rtp);
            port = p;
        }
    }
    static int bindAt(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const LibreProcess process;
    static const FarEnd far;
    // What a call refuses is logged; here it is only noise.
    static const bool quiet = (QLoggingCategory::setFilterRules(QStringLiteral("fxo.board.*=false")), true);
    (void)quiet;
    if (size < 1 || far.rtcp < 0)
        return 0;
    const bool secure = data[0] & 1, protect = data[0] & 2;
    CallMedia::Options o;
    o.minPort = 47000;
    o.maxPort = 47999;
    o.latching = data[0] & 4;
    if (secure) {
        o.encryption = CallMedia::Options::Encryption::Optional;
        o.secureSignalling = true;
    }
    sa local{};
    sa_set_str(&local, "127.0.0.1", 0);
    auto media =
        CallMedia::create(local, o, [](char key, KeySource) { FUZZ_CHECK(std::strchr("0123456789*#ABCD", key)); });
    QByteArray offer = "v=0\r\no=f 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio "
                       + QByteArray::number(far.port) + (secure ? " RTP/SAVP" : " RTP/AVP")
                       + " 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";
    if (secure)
        offer += "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + kKey.toBase64() + "\r\n";
    mbuf *mb = mbuf_alloc(std::size_t(offer.size()));
    mbuf_write_mem(mb, reinterpret_cast<const std::uint8_t *>(offer.constData()), std::size_t(offer.size()));
    mb->pos = 0;
    QString why;
    const bool agreed = media->takeOffer(mb, &why) == CallMedia::Verdict::Agreed && media->open(&why);
    mem_deref(mb);
    FUZZ_CHECK(agreed);
    srtp *tx = nullptr;
    if (secure)
        srtp_alloc(&tx, SRTP_AES_CM_128_HMAC_SHA1_80, reinterpret_cast<const std::uint8_t *>(kKey.constData()),
                   std::size_t(kKey.size()), 0);
    const quint16 mediaPort = quint16(media->localText().section(QLatin1Char(':'), -1).toInt());
    std::size_t at = 1;
    for (int n = 0; n < 64 && at + 2 <= size; ++n) {
        const bool toRtcp = data[at] & 0x80;
        const std::size_t length = std::min<std::size_t>(((data[at] & 0x7f) << 8) | data[at + 1], size - at - 2);
        at += 2;
        std::uint8_t packet[2048 + 64];
        std::memcpy(packet, data + at, std::min<std::size_t>(length, 2048));
        std::size_t sent = std::min<std::size_t>(length, 2048);
        at += length;
        if (tx && protect) {
            mbuf p{};
            p.buf = packet;
            p.size = sizeof packet;
            p.end = sent;
            if ((toRtcp ? srtcp_encrypt(tx, &p) : srtp_encrypt(tx, &p)) == 0)
                sent = p.end;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(quint16(mediaPort + (toRtcp ? 1 : 0)));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(toRtcp ? far.rtcp : far.rtp, packet, sent, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    std::int16_t frame[LineFrameSamples] = {}, heard[LineFrameSamples];
    for (int beat = 0; beat < 10; ++beat) {
        media->send(frame, LineFrameSamples, CallMedia::nowNs());
        media->receive(heard, LineFrameSamples, CallMedia::nowNs());
    }
    media->summary();
    media.reset();
    mem_deref(tx);
    // What the call sent back is left unread: drain it.
    std::uint8_t sink[2048];
    while (::recv(far.rtp, sink, sizeof sink, MSG_DONTWAIT) > 0
           || ::recv(far.rtcp, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    return 0;
}
