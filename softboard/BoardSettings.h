#pragma once

#include "LineBackend.h"
#include "PromptSet.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// The board's own settings, read from a board.ini at every start (see fileFor).
// A missing file means all defaults; a file that exists must be readable and valid: every
// section and key known, every value of its kind.
struct BoardSettings {
    static constexpr int DefaultPorts = 4;
    static constexpr int MaxPorts = 1024;

    int ports = DefaultPorts;
    QString lineBackend;     // one of the backends the board was given
    QString captureFolder;   // where each call's capture WAV goes
    bool monitor = false;    // also play a port on the sound device
    int monitorPort = 1;
    int partPauseMs = PromptSet::DefaultPauseMs;   // where two parts of a spoken value meet
    int captureMaxMinutes = 240;   // a call's capture stops growing past this
    QString logFile;         // the board's log; empty: BoardLog::defaultFile(); BoardLog::NoFile: none
    QString logLevel = QStringLiteral("info");   // the least a message must be to be logged (BoardLog::Levels)
    QString source;          // the board.ini read, or that there was none
    // The sections named after a line backend ([sip]), for the backend to read.
    QHash<QString, QList<LineSetting>> lineSections;
    // The sections of the programs that embed the board (ProgramSections), kept as written
    // for the program that reads them to check: the board itself uses none of them.
    QHash<QString, QList<LineSetting>> programSections;
    static const QStringList ProgramSections;   // control, metrics, cdr

    // The user's own settings, $XDG_CONFIG_HOME/fxo-console/board.ini.
    static QString userFile();
    // The board.ini in force for a library folder: the user's own when the folder is the
    // shipped one and the user has a file of their own; otherwise the folder's.
    static QString fileFor(const QString &libraryFolder, const QString &shippedFolder);
    // Reads file; relative folders in it are taken from its folder. lineBackends: the
    // names [lines] backend may take, the default first; each may have a section of its
    // own. Nothing, with the reason naming the line and the key, when the file is not valid.
    static std::optional<BoardSettings> load(const QString &file, const QStringList &lineBackends, QString *error);
    // The same for the file's bytes; relative folders are taken from libraryFolder.
    static std::optional<BoardSettings> parse(const QByteArray &text, const QString &libraryFolder,
                                              const QStringList &lineBackends, QString *error);
    static QString defaultCaptureFolder();
    // The values in force, for the board's log.
    QString describe() const;
};

// Where the board's data (board.ini, StockSigs) lies for a program in programFolder.
QString defaultLibraryFolder(const QString &programFolder);
