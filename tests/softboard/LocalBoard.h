#pragma once

#include "LocalLines.h"
#include "SoftBoard.h"

#include <QFile>
#include <QTemporaryDir>

// A board on its own lines in a folder of its own, where its board.ini, log and captures are.
struct LocalBoard {
    QTemporaryDir dir;
    SoftBoard board;

    explicit LocalBoard(const QByteArray &ini = "[board]\nports=2\n[audio]\ncapture_folder=capturas\n"
                                                "[log]\nfile=board.log\n")
    {
        write(ini);
        board.LibraryPath(dir.path());
    }
    void write(const QByteArray &ini)
    {
        QFile f(dir.filePath(QStringLiteral("board.ini")));
        f.open(QIODevice::WriteOnly);
        f.write(ini);
    }
    LocalLines &lines() { return board.lineSide(); }
};
