#pragma once

// The audio of one call. Used on the loop's thread only, by this folder's .cpp files.
#include "RtpStats.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "Libre.h"

// A call's RTP socket, the SDP agreed for it, G.711 both ways, telephone events (RFC 4733)
// both ways, in-band DTMF detection while no telephone events were agreed, and figures of
// what arrived and what left.
class CallMedia
{
public:
    struct Handlers {
        std::function<void(const std::int16_t *samples, int count)> audio;   // decoded from the far end
        std::function<void(char key)> key;                                   // the far end pressed a key
    };

    // An RTP socket on localIp, at a free port between minPort and maxPort. Without events,
    // no telephone-event is offered or agreed: keys can then come only in band.
    static std::unique_ptr<CallMedia> create(const sa &localIp, std::uint16_t minPort, std::uint16_t maxPort,
                                             Handlers handlers, QString *error, bool events = true);
    ~CallMedia();
    CallMedia(const CallMedia &) = delete;
    CallMedia &operator=(const CallMedia &) = delete;

    // The far end's offer; false when it shares no codec with ours (PCMU, PCMA).
    bool takeOffer(mbuf *sdp);
    // Our answer to it, or our own offer: PCMU, PCMA and telephone-event, of those the far
    // end offered when answering.
    int encode(mbuf **sdp, bool offer);
    // The far end's answer to our offer; false when it agreed no codec.
    bool takeAnswer(mbuf *sdp);

    // One packet of 20 ms (160 samples) of our audio, in the agreed codec; while a key is
    // being sent, its event goes in its place.
    void send(const std::int16_t *samples, int count);
    // Sends a key as telephone events (RFC 4733), over the next packets; false when the far
    // end agreed none.
    bool sendKey(char key);

    const char *codec() const { return m_alaw ? "PCMA" : "PCMU"; }
    bool telephoneEvents() const { return m_eventPt >= 0; }
    const RtpStats &received() const { return m_received; }
    std::int64_t packetsSent() const { return m_sent; }
    std::int64_t lastArrivalNs() const { return m_lastArrivalNs; }
    QString localText() const;
    QString remoteText() const;

    static std::int64_t nowNs();

private:
    CallMedia() = default;
    bool agree();
    static void onRtp(const sa *src, const rtp_header *hdr, mbuf *mb, void *arg);

    Handlers m_handlers;
    struct rtp_sock *m_rtp = nullptr;
    sdp_session *m_sdp = nullptr;
    sdp_media *m_media = nullptr;
    telev *m_telev = nullptr;
    dtmf_dec *m_dtmf = nullptr;
    mbuf *m_packet = nullptr;
    sa m_remote{};
    int m_audioPt = -1;
    int m_eventPt = -1;
    bool m_alaw = false;
    std::uint32_t m_timestamp = 0;
    std::uint32_t m_eventTimestamp = 0;
    bool m_first = true;
    bool m_sendingKey = false;
    std::int64_t m_dbgLast = 0, m_dbgMax = 0; int m_dbgBig = 0;   // telephone events are queued or going out
    std::int64_t m_sent = 0;
    RtpStats m_received;
    std::int64_t m_lastArrivalNs = 0;
};
