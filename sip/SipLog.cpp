/*
 * Defines the log category; info and above show unless rules change it.
 */
#include "SipLog.h"

Q_LOGGING_CATEGORY(lcSip, "fxo.board.sip", QtInfoMsg)
