/*
 * Carries one call's audio: samples from the line leave as G.711 in RTP, and the far end's packets
 * come back through a jitter buffer, with SRTP, RTCP and telephone keys beside them. create()
 * prepares the SDP and codec state, open() binds the ports, and send() and receive() then run at
 * the call's beat. receive() drains the sockets into onRtp() and onRtcp() before it reads the
 * jitter buffer. What m_agreed holds decides what may leave and what is let in. m_mutex guards
 * this state; the private helpers expect it held, and keys are handed on after its release.
 */
#include "CallMedia.h"

#include "LineBackend.h"

#include "NetText.h"
#include "SipLog.h"

#include <QLocale>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <ctime>
#include <random>
#include <string>

namespace {

constexpr int kMaxPacketSamples = 3 * LineFrameSamples;   // 60 ms, the longest packet time agreed
constexpr int kMaxDatagram = 2048;
constexpr std::int64_t kRtcpIntervalNs = 5'000'000'000;   // RFC 3550's minimum

std::uint32_t randomU32()
{
    // One generator per thread, seeded once, so that calls on different threads need no lock here.
    static thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}


// Gives a non-blocking socket bound to local's address at the given port, or -1 with nothing left
// open. The socket options' results are not checked: without arrival stamps drain() falls back to
// the beat's time.
int bindUdp(const sa &local, std::uint16_t port)
{
    const int fd = ::socket(sa_af(&local), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (sa_af(&local) == AF_INET6) {
        // Keeps an IPv6 socket to IPv6, so that it does not also claim the port for IPv4.
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    // Datagrams are taken in at the call's beat, up to 20 ms after they came: the kernel says
    // when each came, for the stream's figures.
    const int stamp = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);
    sa address = local;
    sa_set_port(&address, port);
    if (::bind(fd, &address.u.sa, address.len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::int64_t CallMedia::nowNs()
{
    // The steady clock never steps back, so differences between these times hold when the wall
    // clock is set. Values compare only with others from here.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds everything a call needs short of its sockets. Each step runs only while err is 0, so the
// first failure skips the rest and returns null, and the destructor frees what was made.
std::unique_ptr<CallMedia> CallMedia::create(const sa &localIp, const Options &options, KeyHandler onKey)
{
    std::unique_ptr<CallMedia> m(new CallMedia);
    m->m_options = options;
    m->m_onKey = std::move(onKey);
    m->m_local = localIp;
    sa_set_port(&m->m_local, 0);
    // The depth is in samples at 8 kHz, 8 to the millisecond: 60 ms gives 480, and a setting of
    // 500 is held to 200 ms, 1600 samples.
    m->m_jitter = JitterBuffer(std::clamp(options.jitterMs, 0, 200) * 8);
    // RFC 3550 wants the SSRC and the first sequence number and timestamp random, so that streams
    // do not collide or start predictably.
    m->m_ssrc = randomU32();
    m->m_seq = static_cast<std::uint16_t>(randomU32());
    m->m_timestamp = randomU32();
    // The session is made with port 0; open() fills in the media port once one is bound, so the
    // SDP must not be sent before that.
    int err = sdp_session_alloc(&m->m_sdp, &m->m_local);
    if (!err)
        err = sdp_media_add(&m->m_media, m->m_sdp, "audio", 0, options.offersSrtp ? "RTP/SAVP" : "RTP/AVP");
    if (!err)
        err =
            sdp_format_add(nullptr, m->m_media, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
    if (!err)
        err =
            sdp_format_add(nullptr, m->m_media, false, "8", "PCMA", 8000, 1, nullptr, nullptr, nullptr, false, nullptr);
    if (!err && options.events)
        err = sdp_format_add(nullptr, m->m_media, false, "101", "telephone-event", 8000, 1, nullptr, nullptr, nullptr,
                             false, "0-15");
    // With encryption allowed, the media line matches a far end that names either profile,
    // whichever of the two ours carries.
    if (!err && options.encryption != Options::Encryption::None)
        err = sdp_media_set_alt_protos(m->m_media, 2, "RTP/AVP", "RTP/SAVP");
    if (!err)
        err = sdp_media_set_lattr(m->m_media, true, "ptime", "20");
    rand_bytes(m->m_ourKey, sizeof m->m_ourKey);
    if (!err && options.offersSrtp)
        m->setOurCrypto("1");
    if (!err)
        err = telev_alloc(&m->m_televTx, 20);
    // The detector calls back from inside dtmf_dec_probe(), so the key lands in the string that
    // onRtp() has set in m_keysOut for that packet. Once telephone events are agreed its findings
    // are dropped, or one press could count twice.
    if (!err)
        err = dtmf_dec_alloc(&m->m_dtmf, 8000, 1, [](char key, void *arg) {
            auto *self = static_cast<CallMedia *>(arg);
            if (self->m_agreed.eventPt < 0 && self->m_keysOut)
                self->m_keysOut->push_back(key);
        }, m.get());
    if (!err) {
        m->m_rtcpOut = mbuf_alloc(512);
        err = m->m_rtcpOut ? 0 : ENOMEM;
    }
    if (err)
        return nullptr;
    return m;
}

CallMedia::~CallMedia()
{
    // Must come first: the RTCP goodbye that close() sends still uses the SRTP context and the
    // RTCP buffer freed below.
    close();
    mem_deref(m_srtpTx);
    mem_deref(m_srtpRx);
    mem_deref(m_sdp);
    mem_deref(m_televTx);
    mem_deref(m_dtmf);
    mem_deref(m_rtcpOut);
    mem_deref(m_agreedSdp);
}

int CallMedia::portPairs(int minPort, int maxPort)
{
    // Rounds up to an even port. From 10001 to 10005, evenMin is 10002 and the result (10004 -
    // 10002) / 2 + 1 = 2 pairs: 10002/10003 and 10004/10005. A range without room for a pair gives
    // 0.
    const int evenMin = (minPort + 1) & ~1;
    return maxPort - 1 >= evenMin ? (maxPort - 1 - evenMin) / 2 + 1 : 0;
}

// Binds a port pair and writes it into the SDP. On failure no socket stays open, and error, when
// given, names the address and the range.
bool CallMedia::open(QString *error)
{
    // RTP on an even port, RTCP on the one after it.
    const int evenMin = (m_options.minPort + 1) & ~1;
    const int pairs = portPairs(m_options.minPort, m_options.maxPort);
    int rtp = -1, rtcp = -1;
    std::uint16_t port = 0;
    if (pairs > 0) {
        // Starts at a random pair and goes round the range once, so each pair is tried at most
        // once. With the two pairs 10002 and 10004 and start 1, it tries 10004, then 10002.
        const int start = int(randomU32() % std::uint32_t(pairs));
        for (int i = 0; i < pairs && rtcp < 0; ++i) {
            port = static_cast<std::uint16_t>(evenMin + 2 * ((start + i) % pairs));
            rtp = bindUdp(m_local, port);
            if (rtp < 0)
                continue;
            rtcp = bindUdp(m_local, port + 1);
            // Half a pair is of no use: the RTP socket is given back before the next pair is
            // tried, or it would leak.
            if (rtcp < 0) {
                ::close(rtp);
                rtp = -1;
            }
        }
    }
    if (rtcp < 0) {
        if (error)
            *error = QStringLiteral("nenhuma porta RTP livre em %1 de %2 a %3")
                         .arg(NetText::host(m_local).toString())
                         .arg(m_options.minPort)
                         .arg(m_options.maxPort);
        return false;
    }
    {
        // The sockets are published together, so a beat on another thread sees both or neither.
        std::lock_guard lock(m_mutex);
        m_rtpFd = rtp;
        m_rtcpFd = rtcp;
    }
    sa_set_port(&m_local, port);
    sdp_media_set_lport(m_media, port);
    return true;
}

void CallMedia::setLabel(const QString &label)
{
    // The log lines written during a beat read the label under the same lock.
    std::lock_guard lock(m_mutex);
    m_options.label = label;
}

void CallMedia::close()
{
    // Held to the end, so that no beat can use a descriptor after it is closed and its number
    // perhaps given to another socket. A second call finds both at -1 and does nothing.
    std::lock_guard lock(m_mutex);
    // What RTCP left since its socket was last looked at is in the call's figures.
    if (m_rtcpFd >= 0) {
        std::string keys;
        drain(m_rtcpFd, true, nowNs(), &keys);
    }
    // The goodbye needs the RTCP socket, so it goes before the closing. A call that sent nothing
    // has no stream to end.
    if (m_sent > 0 || m_rtcpSent > 0)
        sendRtcpBye();
    if (m_rtpFd >= 0)
        ::close(m_rtpFd);
    if (m_rtcpFd >= 0)
        ::close(m_rtcpFd);
    m_rtpFd = m_rtcpFd = -1;
}

// Writes one RTP packet and sends it to the agreed address. The caller holds m_mutex and keeps
// size within kMaxPacketSamples, which the buffer on the stack is sized for. Audio and key events
// share this path, and so one run of sequence numbers.
void CallMedia::sendPacket(const std::uint8_t *payload, int size, int pt, bool marker, std::uint32_t timestamp,
                           SipCounters::Beat *beat)
{
    // Room for SRTP's authentication tag, and for libre never to grow the buffer.
    std::uint8_t packet[RTP_HEADER_SIZE + kMaxPacketSamples + 64];
    // RTP version 2, with no padding, extension or contributing sources. The next byte carries the
    // marker in its top bit and the payload type in the other seven.
    packet[0] = 0x80;
    packet[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (pt & 0x7f));
    packet[2] = static_cast<std::uint8_t>(m_seq >> 8);
    packet[3] = static_cast<std::uint8_t>(m_seq);
    for (int i = 0; i < 4; ++i) {
        packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
        packet[8 + i] = static_cast<std::uint8_t>(m_ssrc >> (24 - 8 * i));
    }
    std::copy(payload, payload + size, packet + RTP_HEADER_SIZE);
    // Goes on even when the packet then fails to leave: the far end sees a gap and counts a loss,
    // and under SRTP no sequence number is used for two different payloads.
    ++m_seq;
    std::size_t length = std::size_t(RTP_HEADER_SIZE + size);
    if (m_agreed.srtp) {
        mbuf mb{};
        mb.buf = packet;
        mb.size = sizeof packet;
        mb.end = length;
        // When SRTP is agreed but there is no key, or encrypting fails, the packet is dropped and
        // counted rather than sent in the clear.
        if (!m_srtpTx || srtp_encrypt(m_srtpTx, &mb) != 0) {
            ++m_sendFailures;
            return;
        }
        length = mb.end;
    }
    const sa &to = m_agreed.remote;
    const ssize_t n = ::sendto(m_rtpFd, packet, length, MSG_NOSIGNAL, &to.u.sa, to.len);
    if (n == ssize_t(length)) {
        ++m_sent;
        // Within a beat the count goes into the beat's own plain figures; without one it goes
        // straight to the shared atomic counter.
        if (beat && m_options.counters)
            ++beat->rtpSent;
        else
            tally(&SipCounters::rtpSent);
        m_octetsSent += size;
        m_sentSinceReport = true;
        return;
    }
    ++m_sendFailures;
    std::int64_t since = 0;
    const std::int64_t now = nowNs();
    // Failures are all counted, but only those the limiter admits are logged, so a dead route does
    // not write a line for each packet. The line carries the count the limiter gives back.
    if (m_sendErrors.admit(QStringLiteral("rtp"), now, &since))
        qCWarning(lcSip).noquote() << QStringLiteral("%1: RTP não enviado para %2: %3 (%4 pacotes desde a última vez)")
                                          .arg(m_options.label, NetText::address(to), NetText::error(errno))
                                          .arg(since);
}

bool CallMedia::exchange(const std::int16_t *samples, std::int16_t *heard, int count, std::int64_t now)
{
    // The lock is taken once for each half, not across both, because receive() must be free of it
    // when it hands keys on.
    send(samples, count, now);
    return receive(heard, count, now);
}

void CallMedia::send(const std::int16_t *samples, int count, std::int64_t now, SipCounters::Beat *beat)
{
    std::lock_guard lock(m_mutex);
    sendLocked(samples, count, now, beat);
}

bool CallMedia::receive(std::int16_t *heard, int count, std::int64_t now, SipCounters::Beat *beat)
{
    std::string keys;
    bool any = false;
    KeySource source = KeySource::Rfc4733;
    {
        std::lock_guard lock(m_mutex);
        // Where a key came from follows from what was agreed: telephone events if there are any,
        // else the in-band detector. It is read under the lock because the keys are delivered
        // after it.
        source = m_agreed.eventPt >= 0 ? KeySource::Rfc4733 : KeySource::InBand;
        if (m_rtpFd >= 0) {
            drain(m_rtpFd, false, now, &keys, beat);
            // RTCP comes every few seconds: its socket is looked at twice a second (its
            // reports' arrival times are the kernel's, whenever they are read).
            if (++m_beats % 25 == 0)
                drain(m_rtcpFd, true, now, &keys);
        }
        // Read after draining, so that a packet taken in on this beat can already be played on it.
        any = m_jitter.read(heard, count);
    }
    // Outside the lock: a key may reach the board, which may be waiting for this call.
    if (m_onKey) {
        for (char key : keys)
            m_onKey(key, source);
    }
    return any;
}

// Runs with m_mutex held and does the beat's sending in order: a key event if one is under way,
// then whole audio packets, then RTCP when it is due.
void CallMedia::sendLocked(const std::int16_t *samples, int count, std::int64_t now, SipCounters::Beat *beat)
{
    if (m_rtpFd < 0)
        return;
    const Agreed &a = m_agreed;
    if (a.send && a.audioPt >= 0 && count > 0 && count <= kMaxPacketSamples) {
        if (m_sendingKey && a.eventPt >= 0) {
            // The key's events go beside the audio, on the same beat (RFC 4733 2.5).
            std::uint8_t event[64];
            mbuf mb{};
            mb.buf = event;
            mb.size = sizeof event;
            bool marker = false;
            if (telev_poll(m_televTx, &marker, &mb) == 0 && mb.end > 0) {
                // The marker comes with an event's first packet. Its timestamp is kept for the
                // packets that follow, since the far end tells one press from the next by it,
                // while the audio's timestamp goes on.
                if (marker)
                    m_eventTimestamp = m_timestamp;
                sendPacket(event, int(mb.end), a.eventPt, marker, m_eventTimestamp, beat);
            } else {
                // Nothing is left to poll: the event and its end have gone out.
                m_sendingKey = false;
            }
        }
        const int take = std::min(count, kMaxPacketSamples - m_pendingCount);
        std::copy(samples, samples + take, m_pending + m_pendingCount);
        m_pendingCount += take;
        int at = 0;
        // Packets need not match the beat. With beats of 160 samples and packets of 240, the first
        // beat sends nothing, the second has 320, sends 240 and keeps 80, and the third has 240
        // again and sends them all. packetSamples must be above 0, or the loop would not end.
        while (m_pendingCount - at >= a.packetSamples) {
            std::uint8_t payload[kMaxPacketSamples];
            for (int i = 0; i < a.packetSamples; ++i)
                payload[i] = a.alaw ? g711_pcm2alaw(m_pending[at + i]) : g711_pcm2ulaw(m_pending[at + i]);
            sendPacket(payload, a.packetSamples, a.audioPt, m_first, m_timestamp, beat);
            m_first = false;
            m_timestamp += std::uint32_t(a.packetSamples);
            at += a.packetSamples;
        }
        // Moves the unsent rest to the front. It is shorter than one packet, and the forward copy
        // is right because the target lies before the source.
        std::copy(m_pending + at, m_pending + m_pendingCount, m_pending);
        m_pendingCount -= at;
    } else {
        // Time goes on while we may not send; the next packet's timestamp says so.
        m_timestamp += std::uint32_t(count + m_pendingCount);
        m_pendingCount = 0;
    }
    // m_nextRtcpNs is 0 until the first pass, which only sets a time, 1.25 to 3.75 s ahead. Later
    // passes send a report and set the next one 2.5 to 7.5 s ahead.
    if (now >= m_nextRtcpNs) {
        // RFC 3550 6.3.1 and 6.2: a random half to one and a half times the interval, and
        // half the interval before the first report.
        const std::int64_t interval = m_nextRtcpNs ? kRtcpIntervalNs : kRtcpIntervalNs / 2;
        if (m_nextRtcpNs)
            sendRtcp(now);
        m_nextRtcpNs = now + interval / 2 + std::int64_t(randomU32() % std::uint32_t(interval / 1'000'000)) * 1'000'000;
    }
}

void CallMedia::sendRtcpBye()
{
    // Takes no lock of its own: close() already holds it.
    sendRtcp(nowNs(), true);
}

// Builds a report on both directions, ending in a goodbye when bye is set, and sends it from the
// RTCP socket. It does nothing while the far end's RTCP address is not known.
void CallMedia::sendRtcp(std::int64_t now, bool bye)
{
    const sa &to = m_agreed.remoteRtcp;
    if (m_rtcpFd < 0 || !sa_isset(&to, SA_ALL))
        return;
    Rtcp::Sending sending{m_ssrc, m_timestamp, std::uint32_t(m_sent), std::uint32_t(m_octetsSent), m_sentSinceReport};
    // The reception figures are taken at the moment of sending. lastSr and its arrival time are
    // not touched here; onRtcp() sets them.
    m_reception.expected = m_received.expected();
    m_reception.received = m_received.packets();
    m_reception.extendedMax = m_received.extendedMax();
    m_reception.jitter = m_received.jitterUnits();
    m_reception.ssrc = m_ssrcLocked ? m_remoteSsrc : 0;
    char cname[80] = {};
    re_snprintf(cname, sizeof cname, "fxo-console@%j", &m_local);
    mbuf_rewind(m_rtcpOut);
    if (Rtcp::encode(m_rtcpOut, sending, m_reception, &m_interval, cname, now, bye) != 0)
        return;
    // Encoding leaves the position at the end of the buffer, and srtcp_encrypt() works from the
    // position on, so it goes back to the start.
    m_rtcpOut->pos = 0;
    if (m_agreed.srtp && (!m_srtpTx || srtcp_encrypt(m_srtpTx, m_rtcpOut) != 0))
        return;
    m_sentSinceReport = false;
    if (::sendto(m_rtcpFd, m_rtcpOut->buf, m_rtcpOut->end, MSG_NOSIGNAL, &to.u.sa, to.len) == ssize_t(m_rtcpOut->end))
        ++m_rtcpSent;
}

// Queues a key for the coming beats. True means queued, not that the far end has heard it; false
// also covers a character that is no telephone key.
bool CallMedia::sendKey(char key)
{
    std::lock_guard lock(m_mutex);
    const int event = telev_digit2code(key);
    if (m_agreed.eventPt < 0 || event < 0)
        return false;
    // The start and the end are queued together, so the press has no length of its own to time;
    // sendLocked() then takes its packets from telev_poll() one beat at a time.
    m_sendingKey = telev_send(m_televTx, event, false) == 0 && telev_send(m_televTx, event, true) == 0;
    return m_sendingKey;
}

// Empties one socket without waiting and gives each datagram to onRtp() or onRtcp(). The buffers
// are used again by the next batch, so the handlers must not keep pointers into them.
void CallMedia::drain(int fd, bool rtcp, std::int64_t now, std::string *keys, SipCounters::Beat *beat)
{
    // The beat's thread; its buffers serve every call it beats.
    constexpr int kBatch = 16;
    static thread_local std::uint8_t buffers[kBatch][kMaxDatagram];
    mmsghdr messages[kBatch];
    iovec iov[kBatch];
    sockaddr_storage from[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(timespec))];
    // The kernel's arrival times are on the wall clock: read against both clocks now, not
    // at the beat's start, which was earlier by the calls served before this one.
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const std::int64_t wallNow = std::int64_t(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec;
    const std::int64_t steadyNow = nowNs();
    for (int round = 0; round < 8; ++round) {   // at most 128 datagrams a beat
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {buffers[i], kMaxDatagram};
            // Set up anew for each batch, because recvmmsg() overwrites the name and control
            // lengths and the flags.
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        const int n = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        // Zero or an error, which includes an empty socket, ends the draining until the next time.
        if (n <= 0)
            return;
        for (int i = 0; i < n; ++i) {
            sa src{};
            sa_set_sa(&src, reinterpret_cast<sockaddr *>(&from[i]));
            // Stands when the kernel gave no stamp.
            std::int64_t arrived = now;
            if (cmsghdr *c = CMSG_FIRSTHDR(&messages[i].msg_hdr);
                c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t{};
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                // Carries the datagram's age over to the steady clock: stamped at 100.005 s and
                // read at 100.020 s, it arrived 15 ms before steadyNow. A stamp later than the
                // wall clock now, as after the clock was set back, counts as age 0, so no arrival
                // lies in the future.
                arrived = steadyNow
                          - std::max<std::int64_t>(0, wallNow - (std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec));
            }
            if (rtcp)
                onRtcp(src, buffers[i], messages[i].msg_len, arrived);
            else
                onRtp(src, buffers[i], messages[i].msg_len, arrived, keys, beat);
        }
        // A batch that is not full means the socket ran dry, which saves one more system call.
        if (n < kBatch)
            return;
    }
}

// The member pointer picks the counter. Without counters there is nothing to count.
void CallMedia::tally(std::atomic<std::int64_t> SipCounters::*counter)
{
    if (m_options.counters)
        (m_options.counters->*counter).fetch_add(1, std::memory_order_relaxed);
}

void CallMedia::countRefused(SipCounters::RtpRefusal why)
{
    if (m_options.counters)
        m_options.counters->rtpRefused[why].fetch_add(1, std::memory_order_relaxed);
}

void CallMedia::refused(const sa &src, const char *what, const QString &why, std::int64_t now)
{
    std::int64_t since = 0;
    // The limiter's key joins the source and the kind of packet, so refusals of RTP and SRTP from
    // one address are told apart.
    if (m_refusals.admit(NetText::address(src) + QLatin1Char(' ') + QLatin1String(what), now, &since))
        qCInfo(lcSip).noquote() << QStringLiteral("%1: %2 de %3 recusado: %4 (%5 %6)")
                                       .arg(m_options.label, QLatin1String(what), NetText::address(src), why)
                                       .arg(since)
                                       .arg(since == 1 ? QStringLiteral("pacote")
                                                       : QStringLiteral("pacotes nos últimos 10 s"));
}

// Takes one datagram through checks in a fixed order: source, SRTP, header, payload type, SSRC.
// Only what passes them all reaches the figures, the keys and the jitter buffer. The caller holds
// m_mutex, and data is decrypted in place.
void CallMedia::onRtp(const sa &src, std::uint8_t *data, std::size_t size, std::int64_t now, std::string *keys,
                      SipCounters::Beat *beat)
{
    if (size < RTP_HEADER_SIZE || (data[0] >> 6) != 2)
        return;
    // Without latching the source is checked first, so a stranger's packet costs no decryption and
    // does not count as an SRTP failure.
    if (!m_options.latching && !sa_cmp(&src, &m_agreed.remote, SA_ALL)) {
        ++m_droppedSource;
        countRefused(SipCounters::Stranger);
        refused(src, "RTP",
                QStringLiteral("não é a origem que o SDP da chamada dá (%1)").arg(NetText::address(m_agreed.remote)),
                now);
        return;
    }
    // Comes before latching, so that under SRTP a source is latched only by a packet that the
    // call's key authenticates.
    if (m_agreed.srtp && !decrypted(data, &size, false, src, now))
        return;
    // The low four bits count contributing sources of 4 bytes each: two of them give 12 + 8 = 20.
    // An extension of one word then adds its own 4 bytes and 4 more, for a payload at 28.
    std::size_t header = RTP_HEADER_SIZE + 4 * std::size_t(data[0] & 0x0f);
    if (data[0] & 0x10) {   // a header extension
        if (size < header + 4)
            return;
        header += 4 + 4 * std::size_t((data[header + 2] << 8) | data[header + 3]);
    }
    std::size_t end = size;
    // The last byte says how much padding there is, itself included: 180 bytes ending in 8 stop at
    // 172. A count above the size gives 0, which the next check throws out.
    if (data[0] & 0x20)   // padding
        end = data[size - 1] <= size ? size - data[size - 1] : 0;
    if (header > end)
        return;
    const int pt = data[1] & 0x7f;
    const auto seq = static_cast<std::uint16_t>((data[2] << 8) | data[3]);
    const std::uint32_t ts =
        (std::uint32_t(data[4]) << 24) | (std::uint32_t(data[5]) << 16) | (std::uint32_t(data[6]) << 8) | data[7];
    const std::uint32_t ssrc =
        (std::uint32_t(data[8]) << 24) | (std::uint32_t(data[9]) << 16) | (std::uint32_t(data[10]) << 8) | data[11];
    const Agreed &a = m_agreed;
    const bool event = a.eventPt >= 0 && pt == a.eventPt;
    const bool audio = a.audioPt >= 0 && pt == a.audioPt;
    if (m_options.latching && !m_latched) {
        if (!audio && !event) {
            ++m_droppedType;
            countRefused(SipCounters::OtherType);
            return;
        }
        // Behind a NAT the far end's source is not what its SDP says: the first source of
        // valid RTP of the agreed types is taken, and answered, from now on.
        m_latched = true;
        m_agreed.remote = src;
        m_agreed.remoteRtcp = src;
        sa_set_port(&m_agreed.remoteRtcp, sa_port(&src) + 1);
        qCInfo(lcSip).noquote() << QStringLiteral("%1: RTP preso à origem %2 ([sip] rtp_latching)")
                                       .arg(m_options.label, NetText::address(src));
    } else if (!sa_cmp(&src, &a.remote, SA_ALL)) {
        ++m_droppedSource;
        countRefused(SipCounters::Stranger);
        refused(src, "RTP",
                QStringLiteral("não é a origem que o SDP da chamada dá (%1)").arg(NetText::address(a.remote)), now);
        return;
    }
    if (!audio && !event) {
        ++m_droppedType;
        countRefused(SipCounters::OtherType);
        return;
    }
    bool switched = false;
    // Comes before the figures are updated, because a change of source restarts them and the
    // jitter buffer.
    if (!takeSource(ssrc, seq, ts, &switched)) {
        ++m_droppedSsrc;
        countRefused(SipCounters::OtherSsrc);
        refused(src, "RTP",
                QStringLiteral("SSRC %1 no lugar de %2")
                    .arg(ssrc, 8, 16, QLatin1Char('0'))
                    .arg(m_remoteSsrc, 8, 16, QLatin1Char('0')),
                now);
        return;
    }
    if (switched)
        qCInfo(lcSip).noquote() << QStringLiteral("%1: o chamador passou a enviar do SSRC %2; o áudio recomeça dele")
                                       .arg(m_options.label)
                                       .arg(ssrc, 8, 16, QLatin1Char('0'));
    m_lastHeardNs = now;
    // A negative result means there is no interval to observe for this packet; it is counted as
    // received all the same.
    const double intervalMs = m_received.received(seq, ts, now, audio);
    if (SipCounters *c = m_options.counters; c && beat) {
        ++beat->rtpReceived;
        if (intervalMs >= 0)
            c->interval.observe(intervalMs / 1000.0, beat->interval);
    } else if (c) {
        c->rtpReceived.fetch_add(1, std::memory_order_relaxed);
        if (intervalMs >= 0)
            c->interval.observe(intervalMs / 1000.0);
    }
    const std::uint8_t *payload = data + header;
    const std::size_t length = end - header;
    m_octetsReceived += std::int64_t(length);
    // Set just for this packet, so that the in-band detector's callback has somewhere to put a
    // key. It is cleared at the end, as the string belongs to the caller.
    m_keysOut = keys;
    if (event) {
        // RFC 4733 2.3: the event, then the end bit. An event's packets share its timestamp:
        // the first that comes reports the key, its start or, when every start was lost, its
        // end (libre's telev says nothing of an end that follows another end).
        if (length >= 4 && (!m_eventReported || ts != m_eventTs)) {
            const int key = telev_code2digit(payload[0]);
            if (key > 0)
                keys->push_back(static_cast<char>(key));
            m_eventReported = true;
            m_eventTs = ts;
        }
    } else {
        // G.711 holds one sample in each byte, so a full datagram's payload always fits.
        std::int16_t pcm[kMaxDatagram];
        const int count = static_cast<int>(std::min<std::size_t>(length, kMaxDatagram));
        for (int i = 0; i < count; ++i)
            pcm[i] = a.alaw ? g711_alaw2pcm(payload[i]) : g711_ulaw2pcm(payload[i]);
        if (!m_jitter.put(ts, pcm, count))
            tally(&SipCounters::rtpLate);
        // Probed from what arrived, not from what is played, so the jitter buffer's delay does not
        // hold a key back.
        if (a.eventPt < 0)
            dtmf_dec_probe(m_dtmf, pcm, static_cast<std::size_t>(count));
    }
    m_keysOut = nullptr;
}

// Decides whether a packet's SSRC may feed the call. The first is taken at once; another has to
// send SourceSwitchRun packets with consecutive sequence numbers, and meanwhile its packets are
// refused. switched is set when the stream moves to a new SSRC.
bool CallMedia::takeSource(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, bool *switched)
{
    const auto begin = [&] {
        // Has to compare before m_remoteSsrc is overwritten below. The first source of a call has
        // nothing to restart.
        if (m_received.packets() > 0 && ssrc != m_remoteSsrc) {
            m_received.newSource();
            // A new source's timestamps have nothing to do with the old one's: its audio
            // plays from its own first packet.
            m_jitter.restartAt(ts);
        }
        m_ssrcLocked = true;
        m_remoteSsrc = ssrc;
        m_candidateRun = 0;
        m_eventReported = false;
    };
    if (!m_ssrcLocked) {
        *switched = m_received.packets() > 0 && ssrc != m_remoteSsrc;
        begin();
        return true;
    }
    if (ssrc == m_remoteSsrc) {
        // One packet from the current source ends a rival's run, so two sources sending at once do
        // not take the call from each other.
        m_candidateRun = 0;
        return true;
    }
    // Sequence numbers 100, 101, 102 count 1, 2, 3, and a 104 after them starts again at 1. The
    // cast lets a run go on from 65535 to 0.
    if (m_candidateRun > 0 && ssrc == m_candidateSsrc && seq == std::uint16_t(m_candidateSeq + 1))
        ++m_candidateRun;
    else
        m_candidateRun = 1;
    m_candidateSsrc = ssrc;
    m_candidateSeq = seq;
    if (m_candidateRun < SourceSwitchRun)
        return false;
    *switched = true;
    begin();
    return true;
}

QString CallMedia::SrtpRefusals::text() const
{
    return QStringLiteral("SRTP e SRTCP: repetidos %1, curtos demais %2, sem autenticação %3, fora da sequência %4")
        .arg(replays)
        .arg(short_)
        .arg(unauthenticated)
        .arg(outOfSequence);
}

// Sorts a refusal by the error from libre's decryption. Any code not listed counts as
// unauthenticated, among them the EAUTH that decrypted() gives when there is no receiving key.
void CallMedia::srtpRefused(int err, const sa &src, const char *what, std::int64_t now)
{
    countRefused(SipCounters::Unauthenticated);   // the metrics' one count of SRTP refused
    QString why;
    switch (err) {
    case EALREADY:
        ++m_srtpRefused.replays;
        why = QStringLiteral("repetido: já recebido (SRTP replay)");
        break;
    case EBADMSG:
        ++m_srtpRefused.short_;
        why = QStringLiteral("curto demais para o cabeçalho e a etiqueta de autenticação");
        break;
    case ETIMEDOUT:
        ++m_srtpRefused.outOfSequence;
        why = QStringLiteral("número de sequência longe demais do último");
        break;
    default:
        ++m_srtpRefused.unauthenticated;
        why = QStringLiteral("não se autentica com a chave da chamada");
        break;
    }
    refused(src, what, why, now);
}

// Decrypts in place and shortens size to what remains without the authentication data. On false
// the packet has already been counted, and the caller just drops it.
bool CallMedia::decrypted(std::uint8_t *data, std::size_t *size, bool rtcp, const sa &src, std::int64_t now)
{
    mbuf mb{};
    mb.buf = data;
    mb.size = *size;
    mb.end = *size;
    const int err = !m_srtpRx ? EAUTH : rtcp ? srtcp_decrypt(m_srtpRx, &mb) : srtp_decrypt(m_srtpRx, &mb);
    if (err) {
        srtpRefused(err, src, rtcp ? "SRTCP" : "SRTP", now);
        return false;
    }
    *size = mb.end;
    return true;
}

void CallMedia::onRtcp(const sa &src, std::uint8_t *data, std::size_t size, std::int64_t now)
{
    if (m_agreed.srtp && !decrypted(data, &size, true, src, now))
        return;
    const sa &expected = m_agreed.remoteRtcp;
    // The RTCP port is taken from the first RTCP packet, but only after RTP has latched and only
    // from the same address, since a NAT may map the two ports apart.
    if (m_options.latching && !m_rtcpLatched && m_latched && sa_cmp(&src, &m_agreed.remote, SA_ADDR)) {
        m_rtcpLatched = true;
        m_agreed.remoteRtcp = src;
    } else if (!sa_cmp(&src, &expected, SA_ALL)) {
        ++m_droppedSource;
        refused(src, "RTCP",
                QStringLiteral("não é a origem que o SDP da chamada dá (%1)").arg(NetText::address(expected)), now);
        return;
    }
    mbuf mb{};
    mb.buf = data;
    mb.size = mb.end = size;
    // Decoded into a copy, so that a malformed report, or one from another source, leaves the last
    // good figures as they were.
    Rtcp::Heard heard = m_heard;
    if (!Rtcp::decode(&mb, m_ssrc, &heard) || !heard.any)
        return;
    if (m_ssrcLocked && heard.senderSsrc != m_remoteSsrc)
        return;   // another source's reports
    if (heard.senderReport) {
        // The next report sends this back with the delay since it came, from which the far end
        // works out the round trip.
        m_reception.lastSr = heard.srNtpMiddle;
        m_reception.lastSrArrivalNs = now;
    }
    m_heard = heard;
    ++m_rtcpReceived;
    m_lastHeardNs = now;
}

bool CallMedia::expectsAudio() const
{
    // sendonly on the far end's side is how a call is held: music may come, or nothing.
    std::lock_guard lock(m_mutex);
    // Both directions must be agreed, so silence on a held call is not taken for a dead one.
    return m_agreed.receive && m_agreed.send;
}

std::int64_t CallMedia::lastHeardNs() const
{
    std::lock_guard lock(m_mutex);
    return m_lastHeardNs;
}

bool CallMedia::encrypted() const
{
    std::lock_guard lock(m_mutex);
    return m_agreed.srtp;
}

const char *CallMedia::codec() const
{
    std::lock_guard lock(m_mutex);
    return m_agreed.alaw ? "PCMA" : "PCMU";
}

bool CallMedia::telephoneEvents() const
{
    std::lock_guard lock(m_mutex);
    return m_agreed.eventPt >= 0;
}

QString CallMedia::localText() const
{
    return NetText::address(m_local);
}

QString CallMedia::remoteText() const
{
    std::lock_guard lock(m_mutex);
    return NetText::address(m_agreed.remote);
}

RtpStats CallMedia::received() const
{
    // Returns a copy, so the caller reads settled figures while the beats go on.
    std::lock_guard lock(m_mutex);
    return m_received;
}

std::int64_t CallMedia::packetsSent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

CallFigures CallMedia::figures() const
{
    std::lock_guard lock(m_mutex);
    CallFigures f;
    f.codec = m_agreed.audioPt >= 0 ? QLatin1String(m_agreed.alaw ? "PCMA" : "PCMU") : QString();
    f.encrypted = m_agreed.srtp;
    f.packetsSent = m_sent;
    f.bytesSent = m_octetsSent;
    f.packetsReceived = m_received.packets();
    f.bytesReceived = m_octetsReceived;
    f.lost = m_received.lost();
    f.jitterMs = m_received.jitterMs();
    // The percentile 1.0 is the longest interval seen; before any interval exists the figure is 0.
    f.worstIntervalMs = m_received.intervals() ? m_received.intervalPercentileMs(1.0) : 0.0;
    return f;
}

QString CallMedia::summary() const
{
    // Held throughout, so that all the numbers in the line belong to the same moment.
    std::lock_guard lock(m_mutex);
    const QLocale c = QLocale::c();
    QString out = QStringLiteral("%1 enviados %2")
                      .arg(m_agreed.srtp ? QStringLiteral("SRTP") : QStringLiteral("RTP"))
                      .arg(m_sent);
    if (m_sendFailures)
        out += QStringLiteral(" (%1 não enviados)").arg(m_sendFailures);
    out += QStringLiteral("; recebidos: %1").arg(m_received.summary());
    if (m_droppedSource || m_droppedSsrc || m_srtpRefused.total())
        out += QStringLiteral("; recusados: %1 de outra origem, %2 de outro SSRC%3")
                   .arg(m_droppedSource)
                   .arg(m_droppedSsrc)
                   .arg(m_srtpRefused.total() ? QStringLiteral(", ") + m_srtpRefused.text() : QString());
    out += QStringLiteral("; RTCP enviados %1, recebidos %2").arg(m_rtcpSent).arg(m_rtcpReceived);
    if (m_heard.aboutUs) {
        // The far end gives its jitter in timestamp units, 8 to the millisecond at 8 kHz: 40 is
        // shown as 5.00 ms. The lost fraction stays in 256ths, as RTCP carries it.
        out += QStringLiteral(" (o outro lado relata: perdidos %1, fração %2/256, jitter %3 ms")
                   .arg(m_heard.cumulativeLost)
                   .arg(m_heard.fractionLost)
                   .arg(c.toString(double(m_heard.jitter) / 8.0, 'f', 2));
        // Negative while no round trip has been worked out.
        if (m_heard.rttMs >= 0)
            out += QStringLiteral(", RTT %1 ms").arg(c.toString(m_heard.rttMs, 'f', 1));
        out += QLatin1Char(')');
    }
    return out;
}
