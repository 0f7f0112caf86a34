#pragma once

#include <QLoggingCategory>

// The SIP lines in the board's log: requests refused and why, each call's set-up and end
// with its peer, and its RTP figures.
Q_DECLARE_LOGGING_CATEGORY(lcSip)   // fxo.board.sip
