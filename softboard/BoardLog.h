#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

// The board's own log, by subject. Turn each up or down with QT_LOGGING_RULES, for example
// "fxo.board.audio.debug=true" or "fxo.board.lines=false".
Q_DECLARE_LOGGING_CATEGORY(lcBoard)           // fxo.board: the library and its calls
Q_DECLARE_LOGGING_CATEGORY(lcBoardLines)      // fxo.board.lines: calls, rings, keys, hang-ups
Q_DECLARE_LOGGING_CATEGORY(lcBoardAudio)      // fxo.board.audio: plays, captures, the monitor
Q_DECLARE_LOGGING_CATEGORY(lcBoardSettings)   // fxo.board.settings: board.ini

// The board's own log, for a program that wants it: every message of a category under
// "fxo.board" (its line backends' too) is written to stderr and to a file, rotated by size,
// by a thread of its own: whoever logs only hands the line over and never waits for a disk.
// Other messages go where they went before.
//
// The board never installs it by itself: it is a process-wide message handler, and a
// program that embeds the board keeps its own. Without install(), the board's messages go
// through whatever handler the program has (Qt's default: stderr), like any Qt message, and
// no file is written.
namespace BoardLog {

constexpr qint64 FileBytes = 2 * 1024 * 1024;   // a file is rotated past this size
constexpr int FilesKept = 3;                      // board.log, board.1.log, board.2.log
constexpr const char *NoFile = "none";            // setFile's path for no file: stderr alone
// The levels setLevel takes, from the most to the least said.
inline const QStringList Levels{QStringLiteral("debug"), QStringLiteral("info"), QStringLiteral("warning"),
                                QStringLiteral("error")};

// Takes the board's categories over, writing to the file last given to setFile, or the
// default. For a program's main, before the board starts; once is enough, again does nothing.
void install();
// $XDG_STATE_HOME/fxo-console/board.log (~/.local/state/fxo-console/board.log).
QString defaultFile();
// The file from now on (empty: the default; NoFile: none); before install(), the file
// install() opens. False, with the reason, when it cannot be written; the log then goes to
// stderr alone.
bool setFile(const QString &path, QString *error);
// The least a board's message must be to be logged, one of Levels, from now on; before
// install(), from install() on. Only once installed: it sets the rules of the board's
// categories (QLoggingCategory::setFilterRules), under the QT_LOGGING_RULES of the environment,
// which still win.
void setLevel(const QString &level);
// Under systemd, stderr is the journal (JOURNAL_STREAM names it): the board's lines then go
// there with their level as a "<N>" prefix and no time of their own, which the journal adds.
bool stderrIsJournal();

} // namespace BoardLog
