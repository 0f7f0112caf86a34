/*
 * A board.ini is turned into a checked BoardSettings, or into a reason for refusing it. load()
 * reads the file and hands its bytes to parse(), which starts from the defaults, has IniFile split
 * the text and runs each entry of the board's own sections through a table of functions that check
 * and store it. Entries of line backends and of embedding programs are only collected, for their
 * readers to check. The first error ends the reading, and no half-filled settings are returned.
 */
#include "BoardSettings.h"

#include "BoardLog.h"
#include "IniFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <functional>

namespace {

constexpr qint64 kMaxFileBytes = 1 << 20;

using Apply = std::function<bool(BoardSettings &, const QString &value, QString *why)>;

// apply checks a value and stores it, or returns false with only what is wrong with the value;
// parse() adds the line and the key.
struct Key {
    const char *section;
    const char *key;
    Apply apply;
};

// Both limits are allowed, and out is left as it was on failure. With 1 to 1024, "1024" passes,
// while "0", "1025", "4x" and a number too large for an int are refused.
bool number(const QString &value, int min, int max, int *out, QString *why)
{
    bool ok = false;
    const int n = value.toInt(&ok);
    if (!ok || n < min || n > max) {
        *why = QStringLiteral("\"%1\" não é um número de %2 a %3").arg(value).arg(min).arg(max);
        return false;
    }
    *out = n;
    return true;
}

bool truth(const QString &value, bool *out, QString *why)
{
    if (value == QLatin1String("true") || value == QLatin1String("false")) {
        *out = value == QLatin1String("true");
        return true;
    }
    *why = QStringLiteral("\"%1\" não é true nem false").arg(value);
    return false;
}

} // namespace

QString BoardSettings::defaultCaptureFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("fxo-console/capturas"));
}

std::optional<BoardSettings> BoardSettings::parse(const QByteArray &text, const QString &libraryFolder,
                                                  const QStringList &lineBackends, QString *error)
{
    BoardSettings s;
    s.lineBackend = lineBackends.value(0);
    s.captureFolder = defaultCaptureFolder();
    const auto refuse = [error](const QString &why) -> std::optional<BoardSettings> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    QString why;
    const auto ini = IniFile::parse(text, &why);
    if (!ini)
        return refuse(why);

    // Built anew at each call, because some of the functions hold references to this call's
    // arguments. A new setting needs a row here, or its key is refused as unknown.
    const Key keys[] = {
        {"board", "ports",
         [](BoardSettings &b, const QString &v, QString *w) { return number(v, 1, MaxPorts, &b.ports, w); }},
        {"lines", "backend",
         [&lineBackends](BoardSettings &b, const QString &v, QString *w) {
             if (!lineBackends.contains(v)) {
                 *w = QStringLiteral("\"%1\" desconhecido (%2)").arg(v, lineBackends.join(QStringLiteral(", ")));
                 return false;
             }
             b.lineBackend = v;
             return true;
         }},
        {"audio", "capture_folder",
         [&libraryFolder](BoardSettings &b, const QString &v, QString *) {
             // An empty value keeps the default. With the library in /a/b, "wav" becomes /a/b/wav,
             // and an absolute path stays as it is.
             if (!v.isEmpty())
                 b.captureFolder = QDir(libraryFolder).absoluteFilePath(v);
             return true;
         }},
        {"audio", "monitor", [](BoardSettings &b, const QString &v, QString *w) { return truth(v, &b.monitor, w); }},
        {"audio", "part_pause_ms",
         [](BoardSettings &b, const QString &v, QString *w) { return number(v, 0, 2000, &b.partPauseMs, w); }},
        // 4000 minutes of 8 kHz 16-bit audio stay well inside the 4 GB a WAV file can describe.
        {"audio", "capture_max_minutes",
         [](BoardSettings &b, const QString &v, QString *w) { return number(v, 1, 4000, &b.captureMaxMinutes, w); }},
        {"log", "file",
         [&libraryFolder](BoardSettings &b, const QString &v, QString *) {
             // Tested before the path is resolved, or "none" would become a file of that name in
             // the library folder.
             if (v == QLatin1String(BoardLog::NoFile))
                 b.logFile = v;
             else if (!v.isEmpty())
                 b.logFile = QDir(libraryFolder).absoluteFilePath(v);
             return true;
         }},
        {"log", "level",
         [](BoardSettings &b, const QString &v, QString *w) {
             if (!BoardLog::Levels.contains(v)) {
                 *w = QStringLiteral("\"%1\" não é %2").arg(v, BoardLog::Levels.join(QStringLiteral(", ")));
                 return false;
             }
             b.logLevel = v;
             return true;
         }},
        // Checked against the ports below, once they are known.
        {"audio", "monitor_port",
         [](BoardSettings &b, const QString &v, QString *w) { return number(v, 1, MaxPorts, &b.monitorPort, w); }},
    };
    // All sections are checked before any entry, so an unknown section is reported ahead of a bad
    // value that stands earlier in the file.
    for (const IniSection &section : ini->sections) {
        const bool known = lineBackends.contains(section.name) || ProgramSections.contains(section.name)
            || std::any_of(std::begin(keys), std::end(keys),
                           [&section](const Key &k) { return section.name == QLatin1String(k.section); });
        if (!known)
            return refuse(QStringLiteral("linha %1: seção desconhecida [%2]").arg(section.line).arg(section.name));
    }
    int monitorPortLine = 0;
    for (const IniEntry &e : ini->entries) {
        // Sections of every backend are kept, also of those not chosen. Each entry carries its
        // line and the folder, so that the backend can name the line in its errors and resolve
        // relative paths.
        if (lineBackends.contains(e.section)) {
            s.lineSections[e.section] << LineSetting{e.key, e.value, e.line, libraryFolder};
            continue;
        }
        if (ProgramSections.contains(e.section)) {
            s.programSections[e.section] << LineSetting{e.key, e.value, e.line, libraryFolder};
            continue;
        }
        const Key *known = nullptr;
        for (const Key &k : keys) {
            if (e.section == QLatin1String(k.section) && e.key == QLatin1String(k.key))
                known = &k;
        }
        if (!known)
            return refuse(
                QStringLiteral("linha %1: chave desconhecida \"%2\" em [%3]").arg(e.line).arg(e.key, e.section));
        if (!known->apply(s, e.value, &why))
            return refuse(QStringLiteral("linha %1, %2: %3").arg(e.line).arg(e.name(), why));
        if (e.key == QLatin1String("monitor_port"))
            monitorPortLine = e.line;
    }
    // Waits for the last entry, because [audio] may stand before [board]. With the default 4
    // ports, monitor_port=5 gets through number(), whose limit is MaxPorts, and is refused here.
    if (s.monitorPort > s.ports)
        return refuse(QStringLiteral("linha %1, [audio] monitor_port: %2 passa das %3 portas da placa")
                          .arg(monitorPortLine).arg(s.monitorPort).arg(s.ports));
    return s;
}

const QStringList BoardSettings::ProgramSections{QStringLiteral("control"), QStringLiteral("metrics"),
                                                 QStringLiteral("cdr")};

QString BoardSettings::describe() const
{
    QStringList out{QStringLiteral("ports=%1").arg(ports),
                    QStringLiteral("backend=%1").arg(lineBackend),
                    QStringLiteral("capture_folder=%1").arg(captureFolder),
                    QStringLiteral("monitor=%1").arg(monitor ? QStringLiteral("true") : QStringLiteral("false")),
                    QStringLiteral("monitor_port=%1").arg(monitorPort),
                    QStringLiteral("part_pause_ms=%1").arg(partPauseMs),
                    QStringLiteral("capture_max_minutes=%1").arg(captureMaxMinutes),
                    QStringLiteral("log_level=%1").arg(logLevel)};
    // Sections come in no fixed order, as QHash gives them; within one, entries keep the order in
    // which they were parsed. The program sections are not listed.
    for (auto it = lineSections.begin(); it != lineSections.end(); ++it) {
        for (const LineSetting &e : *it) {
            // A secret is never in the log: its key says it is one.
            const bool secret = e.key.contains(QLatin1String("password")) && !e.key.endsWith(QLatin1String("_file"));
            // So password=abc shows as password=***, while password_file shows its value.
            out << QStringLiteral("[%1] %2=%3").arg(it.key(), e.key, secret ? QStringLiteral("***") : e.value);
        }
    }
    return out.join(QStringLiteral(", "));
}

QString BoardSettings::userFile()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("fxo-console/board.ini"));
}

QString BoardSettings::fileFor(const QString &libraryFolder, const QString &shippedFolder)
{
    // Both paths are made absolute and cleaned, so a trailing slash or a ".." does not make one
    // folder look like two. Symbolic links are not followed.
    if (QDir::cleanPath(QDir(libraryFolder).absolutePath()) == QDir::cleanPath(QDir(shippedFolder).absolutePath())) {
        const QString own = userFile();
        if (QFileInfo::exists(own))
            return own;
    }
    return QDir(libraryFolder).filePath(QStringLiteral("board.ini"));
}

std::optional<BoardSettings> BoardSettings::load(const QString &file, const QStringList &lineBackends, QString *error)
{
    const QString folder = QFileInfo(file).absolutePath();
    if (!QFileInfo::exists(file)) {
        auto s = parse({}, folder, lineBackends, error);
        if (s)
            s->source = QStringLiteral("%1 não existe: valores padrão").arg(file);
        return s;
    }
    QFile f(file);
    if (!QFileInfo(file).isFile() || !f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1 ilegível").arg(file);
        return std::nullopt;
    }
    // Checked before readAll(), so a huge file is not loaded into memory.
    if (f.size() > kMaxFileBytes) {
        if (error)
            *error = QStringLiteral("%1 com mais de %2 bytes").arg(file).arg(kMaxFileBytes);
        return std::nullopt;
    }
    QString why;
    // parse() knows only the line and the key; the file's name is put in front of its reason here.
    auto s = parse(f.readAll(), folder, lineBackends, &why);
    if (s)
        s->source = file;
    else if (error)
        *error = QStringLiteral("%1, %2").arg(file, why);
    return s;
}

QString defaultLibraryFolder(const QString &programFolder)
{
    // The library folder is the parent of the default prompt folder.
    return QFileInfo(PromptSet::defaultFolder(programFolder)).path();
}
