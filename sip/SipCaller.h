#pragma once

#include "RtpStats.h"

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <functional>
#include <vector>

// A SIP caller: places calls, says what it was given and presses keys once answered, keeps
// what it heard and the figures of the RTP it received, and hangs up or waits to be hung up
// on. Its libre objects live on a thread of its own.
class SipCaller
{
public:
    static constexpr int NoAnswerMs = 4000;   // INVITE sent at 0, 0.5, 1.5 and 3.5 s (T1 = 500 ms)
    static constexpr int InvitesPerSecond = 200;   // the ramp of the INVITEs of many calls

    enum class KeyMode { Rfc4733, Info, InBand };

    struct Plan {
        QString to;                        // sip:1@127.0.0.1:5060
        QString local;                     // the caller's own SIP address ("127.0.0.1:5070"); empty: any port
        quint16 rtpPortMin = 30000;        // the calls' RTP ports
        quint16 rtpPortMax = 39999;
        int calls = 1;                     // placed at once
        QString keys;                      // pressed after the answer
        KeyMode keyMode = KeyMode::Rfc4733;
        int keysAfterMs = 1000;            // from the answer to the first key
        std::vector<std::int16_t> say;     // 8 kHz: what the caller says from the answer on
        double hangUpAfterSeconds = 0;     // 0: wait for the far end to hang up
        double giveUpAfterSeconds = 0;     // 0: wait for an answer forever; else CANCEL
        bool keepHeard = false;
        bool srtp = false;                 // offer RTP/SAVP (keys by SDES); needs sips:
        QString tlsCa; // for sips: what the far end's certificate must chain to; empty: the system's
        double rtpTimeoutSeconds =
            10; // an answered call silent (no RTP, no RTCP) longer than this is given up; 0: never
    };

    struct Result {
        int status = 0;                    // the final SIP status: 200 when answered; 0 when nothing answered
        QString reason;
        bool answered = false;
        QString hungUpBy;                  // "placa", "chamador" or empty
        double setupMs = 0;                // INVITE sent to 200 OK received
        std::int64_t packetsSent = 0;
        RtpStats received;
        std::vector<std::int16_t> heard;   // decoded, when Plan::keepHeard
        double longestSilenceSeconds = 0;  // answered: the longest the far end sent nothing
        bool silentTooLong = false;        // ...past Plan::rtpTimeoutSeconds: the caller hung up
        bool byeUnanswered = false;        // our BYE got no answer (or not a 2xx) in NoAnswerMs
        // Whether the call went wrong after its answer: too long silent, or its BYE unanswered.
        bool brokeOff() const { return silentTooLong || byeUnanswered; }
    };

    // Places the plan's calls and returns once every one has ended; report receives one
    // line for each thing that happens, from the caller's thread. A call that gets no
    // answer at all to its INVITE, not even 100 Trying, is given up after its first
    // retransmissions (NoAnswerMs). False, with the reason, when no call could be placed.
    static bool run(const Plan &plan, const std::function<void(const QString &line)> &report,
                    std::vector<Result> *results, QString *error);
};
