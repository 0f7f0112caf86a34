/*
 * Reads board.ini from the library folder into the board's settings, and gives the default capture
 * and library folders. A missing file yields the defaults; an unusable file or a refused value
 * yields no settings and a reason in Portuguese. The port count is read before the monitor port,
 * whose upper limit it is.
 */
#include "BoardSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

QString BoardSettings::defaultCaptureFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("fxo-console/capturas"));
}

std::optional<BoardSettings> BoardSettings::load(const QString &libraryFolder, QString *error)
{
    BoardSettings s;
    s.captureFolder = defaultCaptureFolder();
    const QString file = QDir(libraryFolder).filePath(QStringLiteral("board.ini"));
    const QFileInfo info(file);
    if (!info.exists())
        return s;
    if (!info.isFile() || !info.isReadable()) {
        if (error)
            *error = QStringLiteral("board.ini ilegível");
        return std::nullopt;
    }
    QSettings ini(file, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError) {
        if (error)
            *error = QStringLiteral("board.ini mal formado");
        return std::nullopt;
    }
    bool ok = true;
    // A missing key takes the default, but text that is no number clears ok and is refused instead
    // of passing as 0.
    s.ports = ini.value(QStringLiteral("board/ports"), DefaultPorts).toInt(&ok);
    if (!ok || s.ports < 1 || s.ports > MaxPorts) {
        if (error)
            *error = QStringLiteral("board/ports fora de 1..%1").arg(MaxPorts);
        return std::nullopt;
    }
    s.lineBackend = ini.value(QStringLiteral("lines/backend"), s.lineBackend).toString();
    if (s.lineBackend != QLatin1String("local")) {
        if (error)
            *error = QStringLiteral("lines/backend desconhecido: %1").arg(s.lineBackend);
        return std::nullopt;
    }
    const QString capture = ini.value(QStringLiteral("audio/capture_folder")).toString();
    // A relative folder is taken from the library folder, not from the process's current one; an
    // absolute path stays as it is.
    if (!capture.isEmpty())
        s.captureFolder = QDir(libraryFolder).absoluteFilePath(capture);
    s.monitor = ini.value(QStringLiteral("audio/monitor"), false).toBool();
    s.monitorPort = ini.value(QStringLiteral("audio/monitor_port"), 1).toInt(&ok);
    // Checked even when the monitor is off: with 4 ports, a monitor port of 5 refuses the whole
    // file.
    if (!ok || s.monitorPort < 1 || s.monitorPort > s.ports) {
        if (error)
            *error = QStringLiteral("audio/monitor_port fora de 1..%1").arg(s.ports);
        return std::nullopt;
    }
    return s;
}

QString defaultLibraryFolder(const QString &programFolder)
{
#ifdef Q_OS_WIN
    Q_UNUSED(programFolder);
    return QStringLiteral("C:\\Arquivos de programas\\ParlorKit4");
#else
    return QDir::cleanPath(QDir(programFolder).filePath(QStringLiteral(FXO_BOARD_DATA_FROM_BIN)));
#endif
}
