#pragma once

// The audio of one call. For this folder's .cpp files.
#include "JitterBuffer.h"
#include "LineBackend.h"
#include "RateLimit.h"
#include "Rtcp.h"
#include "RtpStats.h"
#include "SipCounters.h"

#include <QString>

#include <atomic>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Libre.h"


// A call's RTP and RTCP sockets, the SDP agreed for it, G.711 both ways, telephone events
// (RFC 4733) both ways, in-band DTMF detection while no telephone events were agreed, RTCP
// reports both ways, and figures of what arrived and what left.
//
// The SDP side (create, takeOffer, encode, takeAnswer, open, close) is used on one thread,
// the SIP loop's; the call's sockets are served on another, the one that beats the call's
// 20 ms: each beat sends the frame due and reads what came since the last, so that no thread
// of its own waits on them and nothing is handed between threads per packet. What the two
// share is kept under the call's own lock.
//
// Only the far end named by the SDP may be heard: RTP and RTCP from any other address are
// dropped (with rtp_latching, the first source of valid RTP of the agreed types is taken in
// its place, once), and so is RTP of another SSRC than the first heard, until the next offer.
class CallMedia
{
public:
    struct Options {
        std::uint16_t minPort = 20000;   // the RTP port is even, RTCP the one after it
        std::uint16_t maxPort = 29999;
        bool events = true;              // offer and agree telephone-event; without, keys come in band
        bool latching = false;
        int jitterMs = 60;               // how far behind the newest packet the far end's audio plays
        QString label;                   // "porta 1", for the log
        // SRTP (RFC 3711, keys by SDES, RFC 4568, AES_CM_128_HMAC_SHA1_80): never, when both
        // ends can, or always. Keys travel in the SDP, so only over signalling that is secure.
        enum class Encryption { None, Optional, Required } encryption = Encryption::None;
        bool secureSignalling = false;
        bool offersSrtp = false;         // our own offer is RTP/SAVP with a key (the caller's side)
        SipCounters *counters = nullptr; // the lines' counts of packets, when the call is the lines'
    };
    using KeyHandler = std::function<void(char key, KeySource source)>;   // on the beat's thread, no lock held

    // A call's media on localIp (the address the far end reached), not yet with sockets.
    static std::unique_ptr<CallMedia> create(const sa &localIp, const Options &options, KeyHandler onKey);
    ~CallMedia();
    CallMedia(const CallMedia &) = delete;
    CallMedia &operator=(const CallMedia &) = delete;

    // How many calls the ports from minPort to maxPort take: an even port for RTP, the next for RTCP.
    static int portPairs(int minPort, int maxPort);
    // Opens the sockets, on a free even port between minPort and maxPort. False with the
    // reason when none is free.
    bool open(QString *error);
    // Closes the sockets, with an RTCP BYE first once the call carried media (RFC 3550 6.6);
    // the figures stay.
    void close();
    // A new source is taken after this many packets in sequence (RFC 3550 A.1 asks two).
    static constexpr int SourceSwitchRun = 5;
    // What the call's lines in the log begin with ("porta 1").
    void setLabel(const QString &label);

    enum class Verdict { Agreed, NoCodec, NoAddress, Malformed };
    // The far end's offer. Unless it is agreed, the session in force before stays as it was.
    Verdict takeOffer(mbuf *sdp, QString *why);
    // Our answer to the last offer taken, or an offer of our own: PCMU, PCMA and
    // telephone-event, of those the far end offered when answering. A stream of the offer
    // that the call does not take is refused with port 0 and the offer's first format.
    int encode(mbuf **sdp, bool offer);
    // The far end's answer to our offer.
    Verdict takeAnswer(mbuf *sdp, QString *why);

    // One beat of the call: send, then receive.
    bool exchange(const std::int16_t *samples, std::int16_t *heard, int count, std::int64_t nowNs);
    // Sends our 20 ms frame (160 samples), in the agreed codec and packet time, while the
    // agreed direction lets us send (and RTCP every few seconds). The packets are counted in
    // beat when one is given (the lines' beat adds it to their counters once for all its
    // calls), else in the counters at once.
    void send(const std::int16_t *samples, int count, std::int64_t nowNs, SipCounters::Beat *beat = nullptr);
    // Takes in what the far end sent since the last beat, and gives its audio for the same
    // 20 ms in heard. False, with silence, until the far end sent any. A line that carries
    // many calls sends for all of them first: each call's packets then leave at the same
    // point of every beat, whatever the others received. Counted as send counts.
    bool receive(std::int16_t *heard, int count, std::int64_t nowNs, SipCounters::Beat *beat = nullptr);
    // Sends a key as telephone events (RFC 4733) over the next beats, alongside the audio;
    // false when the far end agreed none.
    bool sendKey(char key);

    // Whether the far end's audio is awaited: both ways agreed, to an address. While it is
    // not (a hold, a one-way call), its silence is no hang-up.
    bool expectsAudio() const;
    // When RTP or RTCP from the far end last came, on the steady clock; 0: never.
    std::int64_t lastHeardNs() const;
    const char *codec() const;
    bool encrypted() const;
    bool telephoneEvents() const;
    QString localText() const;
    QString remoteText() const;
    RtpStats received() const;
    std::int64_t packetsSent() const;
    // What left and what came, for the board's log at the end of the call.
    QString summary() const;
    // The same, for the board's record of the call.
    CallFigures figures() const;

    static std::int64_t nowNs();

private:
    struct Agreed {
        bool srtp = false;
        std::uint8_t remoteKey[30] = {};   // the far end's master key and salt
        int audioPt = -1;
        bool alaw = false;
        int eventPt = -1;
        sa remote{};
        sa remoteRtcp{};
        bool send = false;             // we may send
        bool receive = false;          // the far end sends
        int packetSamples = 8 * 20;    // the far end's ptime (20 ms unless it says), at 8 kHz
    };

    CallMedia() = default;
    bool agree(Agreed *out, QString *why) const;
    // The far end's offer or answer decoded and agreed: Malformed or NoCodec, with the reason,
    // or Agreed.
    Verdict decodeAndAgree(mbuf *sdp, bool offer, Agreed *agreed, QString *reason);
    void keepAgreed(mbuf *sdp, std::size_t start, bool offer);
    void restoreAgreed();
    void apply(const Agreed &agreed, bool newOffer);
    // What came on a socket since the last beat.
    void drain(int fd, bool rtcp, std::int64_t now, std::string *keys, SipCounters::Beat *beat = nullptr);
    void onRtp(const sa &src, std::uint8_t *data, std::size_t size, std::int64_t now, std::string *keys,
               SipCounters::Beat *beat);
    void onRtcp(const sa &src, std::uint8_t *data, std::size_t size, std::int64_t now);
    // An SRTP or SRTCP packet decrypted in place, its size made the plain one; false, counted
    // and logged by why, when it is refused.
    bool decrypted(std::uint8_t *data, std::size_t *size, bool rtcp, const sa &src, std::int64_t now);
    void refused(const sa &src, const char *what, const QString &why, std::int64_t now);
    void tally(std::atomic<std::int64_t> SipCounters::*counter);
    void countRefused(SipCounters::RtpRefusal why);
    void sendPacket(const std::uint8_t *payload, int size, int pt, bool marker, std::uint32_t timestamp,
                    SipCounters::Beat *beat);
    void sendLocked(const std::int16_t *samples, int count, std::int64_t nowNs, SipCounters::Beat *beat);
    void sendRtcp(std::int64_t now, bool bye = false);
    bool agreeCrypto(Agreed *out, QString *why) const;
    void setOurCrypto(const QByteArray &tag);

    Options m_options;
    KeyHandler m_onKey;
    // The SIP thread's.
    sdp_session *m_sdp = nullptr;
    sdp_media *m_media = nullptr;
    mbuf *m_agreedSdp = nullptr;       // the far end's last SDP agreed, to return to
    bool m_agreedSdpWasOffer = false;
    sa m_local{};

    std::uint8_t m_ourKey[30] = {};   // our SRTP master key and salt; never logged
    mutable std::mutex m_mutex;   // what follows
    srtp *m_srtpTx = nullptr;     // the sending thread's
    srtp *m_srtpRx = nullptr;     // the media loop's
    // SRTP and SRTCP refused, by why: sent again (a replay), too short to hold a tag, failing
    // its authentication, or too far from the sequence to be placed.
    struct SrtpRefusals {
        std::int64_t replays = 0, short_ = 0, unauthenticated = 0, outOfSequence = 0;
        std::int64_t total() const { return replays + short_ + unauthenticated + outOfSequence; }
        QString text() const;
    } m_srtpRefused;
    void srtpRefused(int err, const sa &src, const char *what, std::int64_t now);
    int m_rtpFd = -1, m_rtcpFd = -1;
    Agreed m_agreed;
    bool m_latched = false;       // with latching: the far end's source was taken
    bool m_rtcpLatched = false;
    bool m_ssrcLocked = false;
    std::uint32_t m_remoteSsrc = 0;
    // Another SSRC from the far end's own address, taken in the first one's place once it
    // sent a short run in sequence with nothing of the first between (a PBX switching sources).
    std::uint32_t m_candidateSsrc = 0;
    std::uint16_t m_candidateSeq = 0;
    int m_candidateRun = 0;
    // The RFC 4733 event last reported, by its timestamp: a key is reported once, by its
    // first packet, start or end, whichever came.
    bool m_eventReported = false;
    std::uint32_t m_eventTs = 0;
    // Whether a packet of ssrc is the stream's; switched when it begins a new source.
    bool takeSource(std::uint32_t ssrc, std::uint16_t seq, std::uint32_t ts, bool *switched);
    void sendRtcpBye();
    // Sending.
    std::uint32_t m_ssrc = 0;
    std::uint16_t m_seq = 0;
    std::uint32_t m_timestamp = 0;   // of the next sample we send
    bool m_first = true;
    std::int16_t m_pending[8 * 60] = {};   // samples not yet sent, for a packet time over 20 ms (60 ms at most)
    int m_pendingCount = 0;
    telev *m_televTx = nullptr;
    bool m_sendingKey = false;
    std::uint32_t m_eventTimestamp = 0;
    std::int64_t m_sent = 0, m_octetsSent = 0, m_sendFailures = 0;
    std::int64_t m_octetsReceived = 0;   // of the RTP taken in, headers apart
    int m_beats = 0;
    bool m_sentSinceReport = false;
    RateLimit m_sendErrors;
    // Receiving.
    dtmf_dec *m_dtmf = nullptr;
    std::string *m_keysOut = nullptr;   // keys found while a packet is handled
    JitterBuffer m_jitter;
    RtpStats m_received;
    std::atomic<std::int64_t> m_lastHeardNs{0};
    std::int64_t m_droppedSource = 0, m_droppedSsrc = 0, m_droppedType = 0;
    RateLimit m_refusals;
    // RTCP.
    mbuf *m_rtcpOut = nullptr;
    std::int64_t m_nextRtcpNs = 0;
    std::int64_t m_rtcpSent = 0, m_rtcpReceived = 0;
    Rtcp::Reception m_reception;
    Rtcp::Interval m_interval;
    Rtcp::Heard m_heard;
};
