#pragma once

#include <QLoggingCategory>

// The board's own log, by subject. Turn each up or down with QT_LOGGING_RULES, for example
// "fxo.board.audio.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcBoard)           // fxo.board: the library and its calls
Q_DECLARE_LOGGING_CATEGORY(lcBoardLines)      // fxo.board.lines: calls, rings, keys, hang-ups
Q_DECLARE_LOGGING_CATEGORY(lcBoardAudio)      // fxo.board.audio: plays, captures, the monitor
Q_DECLARE_LOGGING_CATEGORY(lcBoardSettings)   // fxo.board.settings: board.ini
