#include "CallEvent.h"

const char *callEventName(CallEvent::Kind kind)
{
    switch (kind) {
    case CallEvent::Kind::Ring: return "ring";
    case CallEvent::Kind::Answered: return "answered";
    case CallEvent::Kind::Key: return "key";
    case CallEvent::Kind::Value: return "value";
    case CallEvent::Kind::Played: return "played";
    case CallEvent::Kind::Collected: return "collected";
    case CallEvent::Kind::Recorded: return "recorded";
    case CallEvent::Kind::Dialing: return "dialing";
    case CallEvent::Kind::Ringing: return "ringing";
    case CallEvent::Kind::Failed: return "failed";
    case CallEvent::Kind::Ended: return "ended";
    }
    return "?";
}

const char *keySourceName(KeySource source)
{
    switch (source) {
    case KeySource::Local: return "local";
    case KeySource::Rfc4733: return "rfc4733";
    case KeySource::Info: return "info";
    case KeySource::InBand: return "inband";
    }
    return "?";
}

const char *callEndName(CallEnd::By by)
{
    switch (by) {
    case CallEnd::By::FarEnd: return "far_end";
    case CallEnd::By::Board: return "board";
    case CallEnd::By::Line: return "line";
    }
    return "?";
}
