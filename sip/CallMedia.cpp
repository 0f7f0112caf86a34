#include "CallMedia.h"

#include <chrono>

namespace {

constexpr int kMaxSamples = 1600;   // the most a packet may carry: 200 ms

QString text(const sa &address)
{
    char buf[64] = {};
    re_snprintf(buf, sizeof buf, "%J", &address);
    return QString::fromLatin1(buf);
}

} // namespace

std::int64_t CallMedia::nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::unique_ptr<CallMedia> CallMedia::create(const sa &localIp, std::uint16_t minPort, std::uint16_t maxPort,
                                             Handlers handlers, QString *error, bool events)
{
    std::unique_ptr<CallMedia> m(new CallMedia);
    m->m_handlers = std::move(handlers);
    int err = rtp_listen(&m->m_rtp, IPPROTO_UDP, &localIp, minPort, maxPort, false, &CallMedia::onRtp, nullptr,
                         m.get());
    // A packet of ours is 172 bytes; libre would take 8 KB for each one received.
    if (!err)
        udp_rxsz_set(static_cast<udp_sock *>(rtp_sock(m->m_rtp)), 2048);
    // A packet of ours is 172 bytes; libre would take 8 KB for each one received.
    if (!err)
        udp_rxsz_set(static_cast<udp_sock *>(rtp_sock(m->m_rtp)), 2048);
    if (!err)
        err = sdp_session_alloc(&m->m_sdp, rtp_local(m->m_rtp));
    if (!err)
        err = sdp_media_add(&m->m_media, m->m_sdp, "audio", sa_port(rtp_local(m->m_rtp)), "RTP/AVP");
    if (!err)
        err = sdp_format_add(nullptr, m->m_media, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
    if (!err)
        err = sdp_format_add(nullptr, m->m_media, false, "8", "PCMA", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
    if (!err && events)
        err = sdp_format_add(nullptr, m->m_media, false, "101", "telephone-event", 8000, 1, nullptr, nullptr, nullptr,
                             false, "0-15");
    if (!err)
        err = sdp_media_set_lattr(m->m_media, true, "ptime", "20");
    if (!err)
        err = telev_alloc(&m->m_telev, 20);
    if (!err)
        err = dtmf_dec_alloc(&m->m_dtmf, 8000, 1, [](char key, void *arg) {
            auto *self = static_cast<CallMedia *>(arg);
            if (self->m_eventPt < 0 && self->m_handlers.key)
                self->m_handlers.key(key);
        }, m.get());
    if (!err) {
        m->m_packet = mbuf_alloc(RTP_HEADER_SIZE + kMaxSamples);
        err = m->m_packet ? 0 : ENOMEM;
    }
    if (err) {
        if (error) {
            char why[128] = {};
            re_snprintf(why, sizeof why, "portas RTP %u-%u: %m", minPort, maxPort, err);
            *error = QString::fromUtf8(why);
        }
        return nullptr;
    }
    return m;
}

CallMedia::~CallMedia()
{
    mem_deref(m_rtp);
    mem_deref(m_sdp);
    mem_deref(m_telev);
    mem_deref(m_dtmf);
    mem_deref(m_packet);
}

bool CallMedia::agree()
{
    m_audioPt = -1;
    for (le *e = list_head(sdp_media_format_lst(m_media, false)); e; e = e->next) {
        const auto *fmt = static_cast<const sdp_format *>(e->data);
        if (!fmt->sup || !fmt->name)
            continue;
        if (!str_casecmp(fmt->name, "PCMU") || !str_casecmp(fmt->name, "PCMA")) {
            m_audioPt = fmt->pt;
            m_alaw = !str_casecmp(fmt->name, "PCMA");
            break;
        }
    }
    const sdp_format *events = sdp_media_rformat(m_media, "telephone-event");
    m_eventPt = events ? events->pt : -1;
    if (const sa *remote = sdp_media_raddr(m_media))
        sa_cpy(&m_remote, remote);
    return m_audioPt >= 0;
}

bool CallMedia::takeOffer(mbuf *sdp)
{
    return sdp && sdp_decode(m_sdp, sdp, true) == 0 && agree();
}

int CallMedia::encode(mbuf **sdp, bool offer)
{
    return sdp_encode(sdp, m_sdp, offer);
}

bool CallMedia::takeAnswer(mbuf *sdp)
{
    return sdp && sdp_decode(m_sdp, sdp, false) == 0 && agree();
}

void CallMedia::send(const std::int16_t *samples, int count)
{
    if (m_audioPt < 0 || !sa_isset(&m_remote, SA_ALL) || count <= 0 || count > kMaxSamples)
        return;
    mbuf *mb = m_packet;
    mb->pos = mb->end = RTP_HEADER_SIZE;
    bool marker = false;
    if (m_sendingKey && telev_poll(m_telev, &marker, mb) == 0) {
        if (marker)
            m_eventTimestamp = m_timestamp;
        mb->pos = RTP_HEADER_SIZE;
        rtp_send(m_rtp, &m_remote, false, marker, static_cast<uint8_t>(m_eventPt), m_eventTimestamp, mb);
    } else {
        m_sendingKey = false;
        std::uint8_t payload[kMaxSamples];
        for (int i = 0; i < count; ++i)
            payload[i] = m_alaw ? g711_pcm2alaw(samples[i]) : g711_pcm2ulaw(samples[i]);
        mbuf_write_mem(mb, payload, static_cast<std::size_t>(count));
        mb->pos = RTP_HEADER_SIZE;
        rtp_send(m_rtp, &m_remote, false, m_first, static_cast<uint8_t>(m_audioPt), m_timestamp, mb);
        m_first = false;
    }
    m_timestamp += static_cast<std::uint32_t>(count);
    ++m_sent;
}

bool CallMedia::sendKey(char key)
{
    const int event = telev_digit2code(key);
    if (m_eventPt < 0 || event < 0)
        return false;
    m_sendingKey = telev_send(m_telev, event, false) == 0 && telev_send(m_telev, event, true) == 0;
    return m_sendingKey;
}

QString CallMedia::localText() const
{
    return text(*rtp_local(m_rtp));
}

QString CallMedia::remoteText() const
{
    return text(m_remote);
}

void CallMedia::onRtp(const sa *, const rtp_header *hdr, mbuf *mb, void *arg)
{
    auto *self = static_cast<CallMedia *>(arg);
    const std::int64_t now = nowNs();
    self->m_lastArrivalNs = now;
    const bool event = self->m_eventPt >= 0 && hdr->pt == self->m_eventPt;
    const bool audio = self->m_audioPt >= 0 && hdr->pt == self->m_audioPt;
    self->m_received.received(hdr->seq, hdr->ts, now, audio);
    if (event) {
        int code = -1;
        bool end = false;
        if (telev_recv(self->m_telev, mb, &code, &end) == 0 && !end) {
            const int key = telev_code2digit(code);
            if (key > 0 && self->m_handlers.key)
                self->m_handlers.key(static_cast<char>(key));
        }
        return;
    }
    if (!audio)
        return;
    std::int16_t pcm[kMaxSamples];
    const int count = static_cast<int>(std::min<std::size_t>(mbuf_get_left(mb), kMaxSamples));
    const std::uint8_t *payload = mbuf_buf(mb);
    for (int i = 0; i < count; ++i)
        pcm[i] = self->m_alaw ? g711_alaw2pcm(payload[i]) : g711_ulaw2pcm(payload[i]);
    if (self->m_eventPt < 0)
        dtmf_dec_probe(self->m_dtmf, pcm, static_cast<std::size_t>(count));
    if (self->m_handlers.audio)
        self->m_handlers.audio(pcm, count);
}
