#pragma once

#include <QLoggingCategory>
#include <QString>

// The board's own log, by subject. Turn each up or down with QT_LOGGING_RULES, for example
// "fxo.board.audio.debug=true" or "fxo.board.lines=false".
Q_DECLARE_LOGGING_CATEGORY(lcBoard)           // fxo.board: the library and its calls
Q_DECLARE_LOGGING_CATEGORY(lcBoardLines)      // fxo.board.lines: calls, rings, keys, hang-ups
Q_DECLARE_LOGGING_CATEGORY(lcBoardAudio)      // fxo.board.audio: plays, captures, the monitor
Q_DECLARE_LOGGING_CATEGORY(lcBoardSettings)   // fxo.board.settings: board.ini

// Where the board's log goes: every message of a category under "fxo.board" (its line
// backends' too) is written to stderr and to a file, rotated by size, by a thread of its
// own: whoever logs only hands the line over and never waits for a disk. Other messages go
// where they went before.
namespace BoardLog {

constexpr qint64 FileBytes = 2 * 1024 * 1024;   // a file is rotated past this size
constexpr int FilesKept = 3;                      // board.log, board.1.log, board.2.log

// Takes the board's categories over; the file is the default until setFile. Once per process.
void install();
// $XDG_STATE_HOME/fxo-console/board.log (~/.local/state/fxo-console/board.log).
QString defaultFile();
// The file from now on (empty: the default). False, with the reason, when it cannot be
// written; the log then goes to stderr alone.
bool setFile(const QString &path, QString *error);
QString file();

} // namespace BoardLog
