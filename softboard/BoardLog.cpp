#include "BoardLog.h"

Q_LOGGING_CATEGORY(lcBoard, "fxo.board", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBoardLines, "fxo.board.lines", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBoardAudio, "fxo.board.audio", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBoardSettings, "fxo.board.settings", QtInfoMsg)
