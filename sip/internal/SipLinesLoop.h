#pragma once

// The inside of SipLines, shared by its .cpp files: every libre object of the lines, on
// the SIP thread.
#include "SipLines.h"

#include "CallMedia.h"
#include "CallerAuth.h"
#include "LibreInsides.h"
#include "LibreLoop.h"
#include "RateLimit.h"
#include "RecentCalls.h"
#include "StreamFramer.h"

#include <QByteArray>
#include <QMap>
#include <QStringList>

#include <sys/types.h>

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
        sip_dialog *dialog = nullptr;
        // The INVITE, until its 200 OK is acknowledged: every response to it is made from it.
        const sip_msg *invite = nullptr;
        QByteArray inviteBranch;
        QByteArray fromTag;              // with the Call-ID and the CSeq: the INVITE, by whatever path it came
        std::uint32_t inviteCseq = 0;
        std::shared_ptr<CallMedia> media;
        QByteArray callId;
        bool answered = false;
        bool offered = true;    // false: the INVITE had no SDP; ours goes in the 200 OK
        QString peer;
        CallParties parties;    // for the board
        std::int64_t invitedNs = 0;
        std::int64_t answeredNs = 0;
        std::int64_t expectingSinceNs = 0;   // since when the far end's audio is awaited
        bool ended = false;     // let go: no handler acts any more
        bool callerEnded = false;            // by its BYE or CANCEL: no BYE of ours
        bool callerAllowsUpdate = false;

        // A call the board places.
        bool outgoing = false;
        QByteArray target, route;               // the request URI; the proxy's, as a loose route
        QByteArray offer;                       // our SDP, for an INVITE sent again with credentials
        bool secure = false;                    // its next hop is reached over TLS
        struct sip_request *request = nullptr;  // the INVITE, until its final answer
        struct dns_query *lookup = nullptr;     // of the next hop's name, for the address we offer
        tmr dialTimer{};
        int dialSeconds = 0;
        bool ringingTold = false;
        int authTries = 0;

        // RFC 4028 session timer, when the caller asked for one.
        int sessionSeconds = 0;
        bool weRefresh = false;
        std::int64_t sessionDueNs = 0;   // our refresh is due, or the caller's must have come
        struct sip_request *refresh = nullptr;  // our UPDATE or re-INVITE in flight

        ~Call();
    };

    // A final response to an INVITE or re-INVITE, kept until its ACK comes: sent again over
    // UDP at T1, doubling to T2, for 64 T1 at most (RFC 3261 13.3.1.4, 17.2.1). The lines
    // keep these themselves, off libre's transactions, whose timers outlive every call.
    struct Answer {
        Loop *loop = nullptr;
        QByteArray callId, branch;
        const sip_msg *request = nullptr;   // the copies take its Via and its tag
        sip_dialog *dialog = nullptr;       // of a 2xx: its ACK is in the dialog
        std::uint16_t code = 0;
        QByteArray reason, tail;            // after the headers copied from the request
        bool offers = false;                // a 2xx with our offer: the ACK has the answer
        std::int64_t firstNs = 0;
        int sends = 0;
        tmr timer{};
        ~Answer();
        void send() const;
    };

    SipLines *owner = nullptr;
    SipCounters *counters = nullptr;
    LibreLoop loop;
    LineEvents *board = nullptr;
    int ports = 0;
    SipSettings settings;
    ::sip *stack = nullptr;
    sip_lsnr *guard = nullptr;     // ahead of every other listener: who may speak at all
    sip_lsnr *responseGuard = nullptr;   // the same for responses, ahead of libre's client transactions
    sip_lsnr *requests = nullptr;  // after libre's transactions: every request allowed
    sip_lsnr *responses = nullptr; // after libre's: a 200 OK to our re-INVITE again, or one to nothing
    tmr watch{};
    std::map<std::int16_t, std::shared_ptr<Call>> calls;   // by port
    std::multimap<QByteArray, Call *> byCallId;
    std::multimap<QByteArray, std::unique_ptr<Answer>> answers;   // by Call-ID
    RecentCalls recent;
    // Ended calls, whose sessions are let go outside libre's handlers that ended them.
    std::vector<std::shared_ptr<Call>> dying;
    RateLimit refusals;
    RateLimit strays;   // answers to nothing in progress
    bool draining = false;
    std::unique_ptr<CallerAuth> callerAuth;   // when callers must give the password
    static std::unique_ptr<CallerAuth> makeCallerAuth(const SipSettings &settings);
    sip_auth *auth = nullptr;                 // the board's credentials, for a far end that asks
    // No port can take a new call now.
    bool full() const;
    QByteArray retryAfter() const;
    std::mutex boundMutex;
    QMap<SipSettings::Transport, QString> boundBy;   // the first address of each transport
    QStringList boundAll;                             // every address and transport, in order: "[::1]:5060 (TCP)"
    tls *tlsContext = nullptr;
    dnsc *dns = nullptr;
    // Registration to a PBX, the lines' own client over libre's requests: every failure,
    // at the start too, is tried again after a growing delay, a refusal of the password on
    // a slower one; an attempt sends its credentials once, so at most two REGISTERs.
    struct Registration {
        sip_dialog *dialog = nullptr;   // its Call-ID, tags and CSeq, kept from one REGISTER to the next
        sip_auth *auth = nullptr;
        struct sip_request *request = nullptr;   // in flight
        tmr timer{};
        int sent = 0;                   // REGISTERs of this attempt
        int failures = 0;               // attempts failed in a row
        bool leaving = false;           // the un-REGISTER is out
        bool registered = false;
        int refreshes = 0;              // answered 2xx: the first, then each refresh
        std::uint32_t expires = 0;      // asked for
        std::int64_t attemptNs = 0;     // when this attempt's first REGISTER went
        QString text;                   // the registrar, for the log
    } reg;

    bool setup(QString *error);
    // Settings of a reconfigure, on the loop.
    void take(const SipSettings &next);
    bool addTransport(const SipSettings::Listen &listen, QString *error);
    void startRegistration();
    // One attempt: its first REGISTER, without credentials.
    void registerAttempt();
    int sendRegister();
    void registerAnswered(int err, const sip_msg *msg);
    // The attempt failed: why, and the next one after the delay its kind asks.
    void registerFailed(const QString &why, bool refused);
    void unregister();
    void stopRegistration();
    // The board's user and password, for a registrar or a far end that asks.
    static int credentials(char **username, char **password, const char *realm, void *arg);
    // Whether what the lines still have to send at a finish (an un-REGISTER) has gone.
    bool settled() const;
    void finish();
    // Whether a line about what came from msg's source is due: at most one per source every
    // 10 s; since then says how many came meanwhile ("; 12 recusadas de 10.0.0.1 …").
    // Whether a line about msg's source is due (of kind, counted apart from its others).
    static bool due(RateLimit &limit, const sip_msg *msg, const QString &counted, QString *since,
                    const QString &kind = {});
    // Refuses a request with no state kept for it; the log says so at most once per source
    // every 10 s, with how many were refused meanwhile.
    // Refusals of one kind (kind) are counted apart from the others of the same source.
    void refuse(const sip_msg *msg, std::uint16_t code, const char *reason, const QString &why,
                const QByteArray &headers = {}, bool reply = true, const QString &kind = {});
    bool onRequest(const sip_msg *msg);
    void incoming(const sip_msg *msg);
    // An INVITE without a To tag sent again: answered as before; false for a new one.
    bool inviteAgain(const sip_msg *msg);
    // The INVITE of a call in progress come again by another path (another Via branch): 482
    // (RFC 3261 8.2.2.2). False when it is no such request.
    bool merged(const sip_msg *msg);
    std::uint64_t ring(Call &call, std::int16_t wanted, std::int16_t first);
    void answer(std::int16_t port, std::uint64_t id);
    void hangUp(std::int16_t port, std::uint64_t id);
    // Ends the call on the line; an answered call the caller did not end gets our BYE.
    void end(Call *call, const QString &how);
    // A call's media as the settings want it, over signalling that is secure or not.
    CallMedia::Options mediaOptions(bool secureSignalling) const;
    // How the call ended, for the board, with what its line carried.
    static CallEnd ending(const Call &call, CallEnd::By by, int code, const QString &how);
    void endAll();
    void reap();
    Call *carrying(std::int16_t port, std::uint64_t id);
    Call *dialogOf(const sip_msg *msg);
    Call *callOf(const sip_dialog *dialog, const QByteArray &callId);
    void watchCalls();
    QByteArray timerHeaders(const Call &call) const;
    QByteArray contactHeader(const sip_msg *msg) const;
    // The request a dialog is made or updated from: with [sip] nat or rtp_latching, and a
    // Contact that is not where it came from, the same with its Contact at its source (the
    // log says so once per call). To be let go with mem_deref.
    const sip_msg *forDialog(const sip_msg *msg, const QString &label, bool tell);
    // Takes the session timer a request asks for; false, answered, when it is refused.
    bool takeTimer(Call &call, const sip_msg *msg, bool stateful);

    // Calls the board places (SipDialOut.cpp).
    void dial(std::int16_t port, std::uint64_t id, const QString &to, int timeoutSeconds);
    // Once the address to offer audio on is known.
    void placeCall(Call &call, const sa &localIp);
    int sendInvite(Call &call);
    static void dialAnswered(int err, const sip_msg *msg, void *arg);
    static void dialDue(void *arg);
    void dialFailed(Call &call, int code, const QString &why);
    // What a call's keys found in its audio become: the board's, from the SIP thread.
    static CallMedia::KeyHandler keysOf(Call *call);

    // The INVITE's own transaction.
    void ringing(Call &call);
    // A final answer to the call's INVITE that is not 2xx, kept until its ACK.
    void refuseInvite(Call &call, std::uint16_t code, const char *reason, const QByteArray &headers = {});
    Answer *sendAnswer(const sip_msg *request, const Call &call, std::uint16_t code, const char *reason,
                       const QByteArray &tail, bool offers);
    Answer *pendingAnswer(const Call &call);
    void ack(const sip_msg *msg);
    void acknowledged(Answer &answer, const sip_msg *msg);
    static void answerDue(void *arg);
    void cancel(const sip_msg *msg);
    void bye(Call &call, const sip_msg *msg);
    void sendBye(sip_dialog *dialog, const QString &peer);
    void info(Call &call, const sip_msg *msg);

    // In a dialog.
    // Refuses a request in the call, its transaction kept (sent again, it is answered the same).
    void refuseInCall(const Call &call, const sip_msg *msg, std::uint16_t code, const char *reason, const QString &why,
                      const QByteArray &headers = {});
    // A request in the call that comes out of order, or requires what the lines lack, is
    // refused (500, 420); false then.
    bool inOrderAndSupported(const Call &call, const sip_msg *msg);
    void reinvite(Call &call, const sip_msg *msg);
    void update(Call &call, const sip_msg *msg);
    void sendRefresh(Call &call);
    void refreshAnswered(Call &call, const sip_msg *msg);

    static bool onGuard(const sip_msg *msg, void *arg);
    static bool onResponseGuard(const sip_msg *msg, void *arg);

    // TCP and TLS connections from callers, each judged as libre accepts it, before a byte is
    // read or TLS begins: from outside allow, past the caps or into the descriptors kept for
    // calls, it is closed at once. One that carried no complete request within the timeout is
    // closed, however many CRLFs it sent; one whose request cannot be framed, after its 400.
    struct Connection {
        QString source;
        ino_t inode = 0;                // with the descriptor, this socket and no later one
        std::int64_t acceptedNs = 0;
        bool carried = false;           // a request came on it
        bool closing = false;           // shut down: what it still holds is dropped
        // What libre reads of it passes here first (a helper on libre's connection).
        Loop *loop = nullptr;
        int fd = -1;
        sip_transp tp = SIP_TRANSP_TCP;
        sa peer{};
        StreamFramer framer;
    };
    std::map<int, Connection> connections;   // by descriptor
    std::map<QString, int> connectionsFrom;
    std::vector<LibreInsides::Gate *> gates;
    tmr sweep{};
    int descriptorLimit = 0, descriptorReserve = 0;
    bool gate(sip_transp tp, QString *error);
    static bool admitConnection(const sa &peer, int fd, sip_transp tp, void *arg);
    static void connectionTaken(int fd, tcp_conn *connection, void *arg);
    // The bytes of a connection, before libre frames them: a message that cannot be framed
    // gets its 400, and the stream stops there.
    static bool onStream(int *err, mbuf *mb, bool *estab, void *arg);
    bool admit(const sa &peer, int fd, sip_transp tp);
    void sweepConnections();
    void closeConnection(int fd, Connection &c, const QString &why);
    // The connection a message came on, when it is one of those judged at accept.
    Connection *connectionOf(const sip_msg *msg, int *fd);
    // Whether a message from a stream must go no further: its connection is closing, or its
    // length cannot frame it (answered 400, the connection closed).
    bool dropFromStream(const sip_msg *msg);
    static bool onRequests(const sip_msg *msg, void *arg) { return static_cast<Loop *>(arg)->onRequest(msg); }
    static bool onResponse(const sip_msg *msg, void *arg);
    bool onOtherRequest(const sip_msg *msg);
};

// The host of a SIP URI ("pbx.example.com" of "sips:101@pbx.example.com:5061"); empty for no URI.
QString uriHost(const QString &uri);

extern const char *const kSipAllow;
extern const char *const kContactUser;   // the user part of the lines' Contact
// The Record-Route headers of a request, for the responses that make its dialog.
QByteArray recordRoutes(const sip_msg *msg);
