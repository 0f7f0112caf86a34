#pragma once

// The inside of SipLines, shared by its .cpp files: every libre object of the lines, on
// the SIP thread.
#include "SipLines.h"

#include "CallMedia.h"
#include "CallerAuth.h"
#include "LibreLoop.h"
#include "RateLimit.h"

#include <QByteArray>
#include <QMap>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Libre.h"

struct SipLines::Loop {
    struct Call {
        Loop *loop = nullptr;
        // Read by the media thread's key handler, so atomic.
        std::atomic<std::int16_t> port{0};
        std::atomic<std::uint64_t> id{0};    // the board's id of the call; 0 until it rings
        sipsess *sess = nullptr;
        std::shared_ptr<CallMedia> media;
        QByteArray callId;
        bool answered = false;
        bool offered = true;    // false: the INVITE had no SDP; ours goes in the 200 OK
        QString peer;
        std::int64_t invitedNs = 0;
        std::int64_t answeredNs = 0;
        std::int64_t expectingSinceNs = 0;   // since when the far end's audio is awaited
        bool ended = false;     // its session is being let go: no handler acts any more
        bool callerAllowsUpdate = false;

        // RFC 4028 session timer, when the caller asked for one.
        int sessionSeconds = 0;
        bool weRefresh = false;
        std::int64_t sessionDueNs = 0;   // our refresh is due, or the caller's must have come
        struct sip_request *refresh = nullptr;  // our UPDATE in flight

        // A re-INVITE answered 2xx, until its ACK: the response is sent again, as RFC 3261
        // 13.3.1.4 asks of the one who answers.
        std::uint32_t reinviteCseq = 0;
        mbuf *reinviteReply = nullptr;
        const sip_msg *reinviteMsg = nullptr;
        bool reinviteOffered = false;    // our 2xx carried an offer: its answer is in the ACK
        tmr reinviteTimer{};
        int reinviteSends = 0;

        ~Call();
    };

    SipLines *owner = nullptr;
    LibreLoop loop;
    LineEvents *board = nullptr;
    int ports = 0;
    SipSettings settings;
    ::sip *stack = nullptr;
    sipsess_sock *sock = nullptr;
    sip_lsnr *guard = nullptr;     // ahead of every other listener: who may speak at all
    sip_lsnr *dialogs = nullptr;   // after libre's transactions: re-INVITE, UPDATE, their ACKs
    sip_lsnr *others = nullptr;    // after the sessions: what no session takes
    tmr watch{};
    std::map<std::int16_t, std::shared_ptr<Call>> calls;   // by port
    std::multimap<QByteArray, Call *> byCallId;
    // Ended calls, whose sessions are let go outside libre's handlers that ended them.
    std::vector<std::shared_ptr<Call>> dying;
    RateLimit refusals;
    bool draining = false;
    std::unique_ptr<CallerAuth> callerAuth;   // when callers must give the password
    // No port can take a new call now.
    bool full() const;
    QByteArray retryAfter() const;
    std::mutex boundMutex;
    QMap<SipSettings::Transport, QString> boundBy;   // the first address of each transport
    tls *tlsContext = nullptr;
    dnsc *dns = nullptr;
    // Registration to a PBX.
    sipreg *registration = nullptr;
    std::int64_t registerSentNs = 0;
    int registrations = 0;          // answered 2xx: the first, then each refresh
    bool registered = false;
    QString registrarText;          // for the log

    bool setup(QString *error);
    bool addTransport(const SipSettings::Listen &listen, QString *error);
    void startRegistration();
    void registrationAnswered(int err, const sip_msg *msg);
    // Whether what the lines still have to send at a finish (an un-REGISTER) has gone.
    bool settled() const;
    void finish();
    // Refuses a request with no state kept for it; the log says so at most once per source
    // every 10 s, with how many were refused meanwhile.
    void refuse(const sip_msg *msg, std::uint16_t code, const char *reason, const QString &why,
                const QByteArray &headers = {}, bool reply = true);
    void incoming(const sip_msg *msg);
    std::uint64_t ring(Call &call, std::int16_t wanted, std::int16_t first);
    void answer(std::int16_t port, std::uint64_t id);
    void hangUp(std::int16_t port, std::uint64_t id);
    void end(Call *call, const QString &how);
    void endAll();
    void reap();
    Call *carrying(std::int16_t port, std::uint64_t id);
    Call *dialogOf(const sip_msg *msg);
    void watchCalls();
    QByteArray timerHeaders(const Call &call) const;
    QByteArray contactHeader(const sip_msg *msg) const;
    // Takes the session timer a request asks for; false, answered, when it is refused.
    bool takeTimer(Call &call, const sip_msg *msg, bool stateful);

    // In a dialog.
    bool onDialogRequest(const sip_msg *msg);
    void reinvite(Call &call, const sip_msg *msg);
    void ackOfReinvite(Call &call, const sip_msg *msg);
    void update(Call &call, const sip_msg *msg);
    void sendRefresh(Call &call);
    void stopReinviteReply(Call &call);
    static void resendReinviteReply(void *arg);

    static bool onGuard(const sip_msg *msg, void *arg);
    static bool onDialog(const sip_msg *msg, void *arg) { return static_cast<Loop *>(arg)->onDialogRequest(msg); }
    static void onConnect(const sip_msg *msg, void *arg) { static_cast<Loop *>(arg)->incoming(msg); }
    static bool onOtherRequest(const sip_msg *msg, void *arg);
    static int onOffer(mbuf **desc, const sip_msg *msg, void *arg);
    static int onAnswer(const sip_msg *msg, void *arg);
    static void onEstablished(const sip_msg *msg, void *arg);
    static void onInfo(::sip *stack, const sip_msg *msg, void *arg);
    static void onClose(int err, const sip_msg *msg, void *arg);
};

// The host of a SIP URI ("pbx.example.com" of "sips:101@pbx.example.com:5061"); empty for no URI.
QString uriHost(const QString &uri);

extern const char *const kSipAllow;
extern const char *const kContactUser;   // the user part of the lines' Contact
