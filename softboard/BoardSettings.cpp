#include "BoardSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QHash>
#include <QStandardPaths>

namespace {

// board.ini as "section/key" -> value. Read afresh at every start: QSettings keeps files in
// a process-wide cache that can miss an edit made within the same second.
std::optional<QHash<QString, QString>> readIni(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    QHash<QString, QString> values;
    QString section;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            continue;
        }
        const auto eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return std::nullopt;
        values.insert(section + QLatin1Char('/') + line.left(eq).trimmed().toLower(), line.mid(eq + 1).trimmed());
    }
    return values;
}

bool toBool(const QString &v, bool fallback)
{
    const QString t = v.toLower();
    if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("sim"))
        return true;
    if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("nao") || t == QLatin1String("não"))
        return false;
    return fallback;
}

} // namespace

QString BoardSettings::defaultCaptureFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("fxo-console/capturas"));
}

std::optional<BoardSettings> BoardSettings::load(const QString &libraryFolder, const QStringList &lineBackends,
                                                 QString *error)
{
    BoardSettings s;
    s.lineBackend = lineBackends.value(0);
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
    const auto read = readIni(file);
    if (!read) {
        if (error)
            *error = QStringLiteral("board.ini mal formado");
        return std::nullopt;
    }
    const QHash<QString, QString> &ini = *read;
    bool ok = true;
    s.ports = ini.value(QStringLiteral("board/ports"), QString::number(DefaultPorts)).toInt(&ok);
    if (!ok || s.ports < 1 || s.ports > MaxPorts) {
        if (error)
            *error = QStringLiteral("board/ports fora de 1..%1").arg(MaxPorts);
        return std::nullopt;
    }
    s.lineBackend = ini.value(QStringLiteral("lines/backend"), s.lineBackend);
    if (!lineBackends.contains(s.lineBackend)) {
        if (error)
            *error = QStringLiteral("lines/backend desconhecido: %1").arg(s.lineBackend);
        return std::nullopt;
    }
    const QString capture = ini.value(QStringLiteral("audio/capture_folder"));
    if (!capture.isEmpty())
        s.captureFolder = QDir(libraryFolder).absoluteFilePath(capture);
    s.monitor = toBool(ini.value(QStringLiteral("audio/monitor")), false);
    s.monitorPort = ini.value(QStringLiteral("audio/monitor_port"), QStringLiteral("1")).toInt(&ok);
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
