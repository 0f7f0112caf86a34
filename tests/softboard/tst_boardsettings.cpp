/*
 * Checks how the text of a board.ini is read into BoardSettings, and what describe() tells of the
 * result. A table of hand-written files pins single rules, each with the settings loaded or the
 * words of the refusal. RandomIni then writes random files while keeping its own account of what
 * they must load as, or which line must be refused, and the loader's answer is compared with that
 * account. The account copies the order in which the loader finds faults, so a change to that
 * order has to be made in both places.
 */
#include "BoardSettings.h"
#include "TestHome.h"

#include <QDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

class TstBoardSettings : public QObject
{
    Q_OBJECT

    static std::optional<BoardSettings> parse(const QByteArray &text, QString *error)
    {
        // A relative path in the text comes back under /placa. The two names are the backends that
        // [lines] may choose, and also the sections whose entries are handed over in lineSections
        // without being judged here.
        return BoardSettings::parse(text, QStringLiteral("/placa"), {QStringLiteral("local"), QStringLiteral("sip")},
                                    error);
    }

private slots:
    // QTest pairs read_data() with read() by name and runs read() once for each row.
    void read_data();
    void read();
    void randomIniFilesLoadOrNameTheLine();
    void secretsStayOutOfTheLog();
};

void TstBoardSettings::read_data()
{
    // What the file says, then either the settings read ("ports backend monitor monitor_port
    // capture") or the words the refusal must hold (the line and the key).
    QTest::addColumn<QByteArray>("ini");
    // One of settings and refusal is left empty in a row: read() takes an empty refusal to mean
    // that the file must load.
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("refusal");
    // What a file that sets nothing loads as: 4 ports, backend local, monitor off, monitor port 1.
    // The word default is put in by read() in place of the real folder.
    const QString defaults = QStringLiteral("4 local false 1 default");
    QTest::addRow("empty file") << QByteArray() << defaults << "";
    QTest::addRow("comments only") << QByteArray("; a\n# b\n\n") << defaults << "";
    // monitor_port=8 is the highest that ports=8 allows, and the relative folder cap comes back as
    // /placa/cap.
    QTest::addRow("every key") << QByteArray("[board]\nports=8\n[lines]\nbackend=sip\n[audio]\ncapture_folder=cap\n"
                                             "monitor=true\nmonitor_port=8\n")
                               << "8 sip true 8 /placa/cap" << "";
    QTest::addRow("names in any case, spaces around")
        << QByteArray("[Board]\n  PORTS = 16  \n") << "16 local false 1 default"
        << "";
    QTest::addRow("CR LF") << QByteArray("[board]\r\nports=8\r\n") << "8 local false 1 default" << "";
    // A lone CR has to end a line too; otherwise this file would be a single line with text after
    // the closing bracket.
    QTest::addRow("old Mac line ends") << QByteArray("[board]\rports=8\r") << "8 local false 1 default" << "";
    QTest::addRow("byte order mark") << QByteArray("\xef\xbb\xbf[board]\nports=2\n") << "2 local false 1 default" << "";
    QTest::addRow("absolute capture folder")
        << QByteArray("[audio]\ncapture_folder=/tmp/c\n") << "4 local false 1 /tmp/c"
        << "";

    // The board has no key named whatever, yet the file loads: [control] is passed over unread,
    // while a misspelt [bord] is refused below.
    QTest::addRow("a program's section, for the program to read")
        << QByteArray("[control]\nwhatever=x\n[board]\nports=2\n") << "2 local false 1 default" << "";
    // This row and the next show only that the entries are accepted, since the compared text holds
    // no log setting.
    QTest::addRow("a log level") << QByteArray("[log]\nlevel=debug\n") << defaults << "";
    QTest::addRow("no log file") << QByteArray("[log]\nfile=none\n") << defaults << "";
    QTest::addRow("an unknown log level") << QByteArray("[log]\nlevel=verbose\n") << ""
                                          << "linha 2, [log] level: \"verbose\" não é debug, info, warning, error";
    QTest::addRow("unknown key") << QByteArray("[board]\nport=8\n") << ""
                                 << "linha 2: chave desconhecida \"port\" em [board]";
    QTest::addRow("unknown section") << QByteArray("[bord]\nports=8\n") << "" << "linha 1: seção desconhecida [bord]";
    QTest::addRow("yes is not a boolean") << QByteArray("[audio]\nmonitor=yes\n") << ""
                                          << "linha 2, [audio] monitor: \"yes\"";
    QTest::addRow("talvez is not a boolean") << QByteArray("[audio]\nmonitor=talvez\n") << "" << "[audio] monitor";
    QTest::addRow("ports not a number") << QByteArray("[board]\nports=muitas\n") << ""
                                        << "linha 2, [board] ports: \"muitas\"";
    // A comment takes a whole line. After a value the rest of the line belongs to it, so the text
    // tried as a number is "8 ; oito" and not 8.
    QTest::addRow("a ';' after a value is the value's")
        << QByteArray("[board]\nports=8 ; oito\n") << "" << "linha 2, [board] ports: \"8 ; oito\" não é um número";
    QTest::addRow("ports 0") << QByteArray("[board]\nports=0\n") << "" << "[board] ports";
    // This row and the next enclose the upper limit: 4096 is still accepted, 4097 is not.
    QTest::addRow("ports 4096") << QByteArray("[board]\nports=4096\n") << "4096 local false 1 default" << "";
    QTest::addRow("ports 4097") << QByteArray("[board]\nports=4097\n") << "" << "[board] ports";
    QTest::addRow("unknown backend") << QByteArray("\n[lines]\nbackend=isdn\n") << ""
                                     << "linha 3, [lines] backend: \"isdn\"";
    // 3 is a valid number for the key by itself and fails only against ports=2. The line named is
    // that of monitor_port, not that of ports.
    QTest::addRow("monitor port beyond the board")
        << QByteArray("[board]\nports=2\n[audio]\nmonitor_port=3\n") << "" << "linha 4, [audio] monitor_port";
    QTest::addRow("key twice") << QByteArray("[board]\nports=2\nports=3\n") << ""
                               << "linha 3: [board] ports repetida (já na linha 2)";
    QTest::addRow("key outside a section") << QByteArray("ports=2\n") << ""
                                           << "linha 1: chave \"ports\" fora de uma seção";
    QTest::addRow("not an entry") << QByteArray("[board]\nports\n") << "" << "linha 2";
    QTest::addRow("unclosed section") << QByteArray("[board\n") << "" << "linha 1";
    // The length is passed because a constructor without it would stop at the zero byte: 8 bytes
    // for the section line, 7 for ports=8, the zero and the last line end make 17.
    QTest::addRow("a zero byte") << QByteArray("[board]\nports=8\0\n", 17) << "" << "não é um arquivo de texto";
    QTest::addRow("not UTF-8") << QByteArray("[board]\nports=\xff\xfe\n") << "" << "não é um arquivo de texto";
}

void TstBoardSettings::read()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, settings);
    QFETCH(QString, refusal);
    QString error;
    const auto s = parse(ini, &error);
    // The row's words may be any part of the error, so the text around them can change without
    // breaking the row.
    if (!refusal.isEmpty()) {
        QVERIFY2(!s, "accepted what it should refuse");
        QVERIFY2(error.contains(refusal), qPrintable(error));
        return;
    }
    QVERIFY2(s, qPrintable(error));
    const QString capture = s->captureFolder == BoardSettings::defaultCaptureFolder() ? QStringLiteral("default")
                                                                                       : s->captureFolder;
    QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5")
                 .arg(s->ports)
                 .arg(s->lineBackend, s->monitor ? QStringLiteral("true") : QStringLiteral("false"))
                 .arg(s->monitorPort)
                 .arg(capture),
             settings);
}

namespace {

// A random board.ini in the INI form, line by line, and what the board must make of it: the
// settings it holds, or the line a refusal must name. Refusals come in the order the loader
// finds them: the file's form first (a line that is neither a section, an entry nor a
// comment, an entry outside a section, a key given twice), then an unknown section, then
// the entries in file order (an unknown key, a value out of its kind or range), then a
// monitor port beyond the board.
class RandomIni
{
public:
    // The values follow the order in which the loader meets the faults, and found() compares them
    // with <, so a new kind has to go in at its place. Any is only a mode in which faulty() may
    // say yes to each kind; it is never the fault found.
    enum Fault { None, Form, Section, Entry, MonitorPort, Any };

    // The generator is held by reference, so each file goes on with the one random sequence.
    explicit RandomIni(QRandomGenerator &random) : m_random(random) {}

    QByteArray text;
    QString lines;   // the file with its line ends shown, for messages
    Fault fault = None;
    // Counted from 1 as in the loader's messages; 0 while no fault is found.
    int faultLine = 0;
    // Compared only if the file ends up without a fault; entries after a fault may still be
    // written into it.
    BoardSettings expected;

    // To be called once per object: text, used keys and expected settings all build up from their
    // initial values.
    void make()
    {
        // Most files keep every rule; the others break one kind of rule, or any, here and there.
        m_mode = pick({None, None, None, Form, Section, Entry, Entry, MonitorPort, Any});
        // These two values, with the defaults BoardSettings gives its other fields, are what an
        // empty file must load as.
        expected.lineBackend = QStringLiteral("local");
        expected.captureFolder = BoardSettings::defaultCaptureFolder();
        // The mark takes no line number and is left out of the text shown in messages.
        if (chance(10))
            text += "\xef\xbb\xbf";
        // Gives 0 to 13 lines, so an empty file comes up as well and must load as the defaults.
        const int count = int(m_random.bounded(14));
        QByteArray previousEnd;
        for (int i = 1; i <= count; ++i) {
            // Set before makeLine(), because everything recorded while the line is made takes its
            // number from here.
            m_line = i;
            const QString line = makeLine();
            QByteArray end = pick<QByteArray>({"\n", "\n", "\n", "\r\n", "\r"});
            // "\r" then an empty line's "\n" would be one line end, not two.
            if (previousEnd == "\r" && line.trimmed().isEmpty() && end == "\n")
                end = "\r\n";
            // The last line may lack its line end and must still be read.
            if (i == count && chance(30))
                end.clear();
            text += line.toUtf8() + end;
            // A "\n" is shown and followed by a real line break, while a lone "\r" is only shown,
            // so the next line continues on the same row of the message.
            lines += line + QString::fromLatin1(end).replace(QLatin1Char('\r'), QStringLiteral("\\r"))
                                 .replace(QLatin1Char('\n'), QStringLiteral("\\n\n"));
            // Needed by the check above: a "\r" joined with the next "\n" would leave m_line one
            // ahead of the loader's count for the rest of the file.
            previousEnd = end;
        }
        if (fault == None && m_monitorPortLine && expected.monitorPort > expected.ports)
            found(MonitorPort, m_monitorPortLine);
    }

private:
    // min and max bound the Number keys only and are 0 for the other kinds.
    struct Key {
        const char *section, *name;
        enum Kind { Number, Boolean, Backend, Path } kind;
        int min, max;
    };
    // The board's keys as the generator knows them, without [log] level. A key known only here
    // would make the random files fail as refused, and one known only to the loader is not tried
    // by them.
    static constexpr Key kKeys[] = {
        {"board", "ports", Key::Number, 1, BoardSettings::MaxPorts},
        {"lines", "backend", Key::Backend, 0, 0},
        {"audio", "capture_folder", Key::Path, 0, 0},
        {"audio", "monitor", Key::Boolean, 0, 0},
        {"audio", "monitor_port", Key::Number, 1, BoardSettings::MaxPorts},
        {"audio", "part_pause_ms", Key::Number, 0, 2000},
        {"log", "file", Key::Path, 0, 0},
    };

    // bounded(100) gives 0 to 99, so chance(35) holds for the 35 values from 0 to 34.
    bool chance(int percent) { return int(m_random.bounded(100)) < percent; }
    // Each place in the list is equally likely, so an item listed twice comes up twice as often.
    // The list must not be empty.
    template<typename T>
    T pick(std::initializer_list<T> items) { return *(items.begin() + m_random.bounded(int(items.size()))); }
    QString pickText(std::initializer_list<const char *> items) { return QString::fromUtf8(pick(items)); }
    // Whether this line breaks a rule of the kind.
    bool faulty(Fault kind)
    {
        // An entry line can be asked about Form more than once, so its lower 20 percent adds up.
        return (m_mode == kind || m_mode == Any) && chance(kind == Section || kind == Entry ? 35 : 20);
    }

    // Only the first fault found counts, in the loader's order.
    void found(Fault kind, int line)
    {
        if (kind == Form) {
            if (fault != Form) {
                fault = Form;
                faultLine = line;
            }
        } else if (fault == None || (kind < fault && fault != Form)) {
            // An unknown section replaces a bad entry found on an earlier line, as Section is
            // below Entry. Of two faults of one kind the first stays, because the comparison is
            // strict.
            fault = kind;
            faultLine = line;
        }
    }
    QString anyCase(const QString &name)
    {
        // Letters are only raised, never lowered. The account keeps the name as it was picked,
        // since the loader must take PORTS and ports as the same key.
        if (!chance(30))
            return name;
        QString out = name;
        for (QChar &c : out)
            c = chance(50) ? c.toUpper() : c;
        return out;
    }
    QString space() { return pickText({"", "", "", " ", "  ", "\t", " \t"}); }

    QString makeLine()
    {
        // Of ten lines one is blank, one is a comment, two are sections and six are entries,
        // though an entry may turn into a section line while no section is open.
        switch (m_random.bounded(10)) {
        case 0: return space();
        case 1:
            // A comment that looks like a section or an entry must neither open the one nor set
            // the other.
            return space() + pickText({";", "#"}) + pickText({"", " a comment", " [board]", " ports=8", "=", " ç € 😀"});
        case 2: case 3: return sectionLine();
        default: return entryLine();
        }
    }

    QString sectionLine()
    {
        if (faulty(Form)) {   // not closed, closed twice over, nothing inside
            found(Form, m_line);
            m_section = QStringLiteral("?");   // entries after it are never looked at
            return pickText({"[board", "[]", "[audio]x", "[lines"});
        }
        if (faulty(Section)) {   // a name of no section, also one made of spaces
            found(Section, m_line);
            // The name made of a space becomes empty, the same state as before the first section,
            // so entries under it count as outside any section. "[lines]" is written with doubled
            // brackets, which is well formed but names no section.
            m_section = pickText({"bord", "audios", "seção", "[lines]", " "}).trimmed();
            m_sectionKnown = false;
            return QLatin1Char('[') + (m_section.isEmpty() ? QStringLiteral(" ") : m_section) + QLatin1Char(']');
        }
        // A section can be opened again later in the file; m_used is kept by name, so a key given
        // in its first part counts as used in the second.
        m_section = pickText({"board", "lines", "audio", "log", "board", "audio", "sip", "local"});
        m_sectionKnown = true;
        return space() + QLatin1Char('[') + space() + anyCase(m_section) + space() + QLatin1Char(']') + space();
    }

    QString entryLine()
    {
        if (faulty(Form)) {
            found(Form, m_line);
            return pickText({"ports", "=8", " = x", "capture_folder /tmp", "[board]ports=8"});
        }
        // An entry outside a section is a fault of form, so it is written only when one is drawn;
        // otherwise a section line takes its place and the file keeps the rules.
        const bool outside = m_section.isEmpty() && faulty(Form);
        if (m_section.isEmpty() && !outside)
            return sectionLine();
        // The keys that can still be given here without repeating one. While the section is not a
        // known one, the whole table is offered.
        QStringList unused;
        const bool backendSection = m_section == QLatin1String("sip") || m_section == QLatin1String("local");
        for (const Key &k : kKeys) {
            if (backendSection || m_section == QLatin1String(k.section) || !m_sectionKnown)
                unused << QString::fromLatin1(k.name);
        }
        if (backendSection)
            unused << QStringLiteral("listen") << QStringLiteral("allow") << QStringLiteral("rtp_ports");
        for (const QString &used : m_used.value(m_section))
            unused.removeAll(used);
        QString key;
        // The key drawn may turn out right, as file does under [log], so the fault is decided
        // further down from the table and not from this draw.
        if (faulty(Entry))   // a key of no section, or maybe of another section
            key = pickText(
                {"port", "portas", "monitor-port", "capture folder", "arquivo", "x", "ports", "file", "monitor"});
        else if (!m_used.value(m_section).isEmpty() && faulty(Form))   // again
            key = m_used[m_section].at(int(m_random.bounded(m_used[m_section].size())));
        else if (!unused.isEmpty())
            key = unused.at(int(m_random.bounded(unused.size())));
        else
            return QStringLiteral("; nothing left to set here");
        // Stays null for a key that belongs to another section, such as ports under [audio].
        const Key *known = nullptr;
        for (const Key &k : kKeys) {
            if (m_section == QLatin1String(k.section) && key == QLatin1String(k.name))
                known = &k;
        }
        bool valid = true;
        // The value a=b has to survive whole, so the loader must split the line at its first "=".
        const QString value = known ? valueFor(*known, &valid) : pickText({"8", "", "a=b", "x ; y", "ç"});
        const QString line = space() + anyCase(key) + space() + QLatin1Char('=') + space() + value + space();

        // The branches keep the loader's precedence: faults of form, then an unknown section, then
        // the sections handed over, and only then the key and its value.
        if (m_section.isEmpty()) {
            found(Form, m_line);   // before any section, or in one of no name
        } else if (m_section == QLatin1String("?")) {
            // after a malformed section line: the file is refused there already
        } else if (m_used[m_section].contains(key)) {
            found(Form, m_line);
        } else if (!m_sectionKnown) {
            // an unknown section is refused before its entries are looked at
        } else if (backendSection) {
            // The key is expected in the small letters it was picked in, even if the file has it
            // in capitals. shown() leaves out the last field, given empty here.
            expected.lineSections[m_section] << LineSetting{key, value, m_line, {}};
        } else if (!known || !valid) {
            found(Entry, m_line);
        } else {
            apply(*known, value);
        }
        // Noted whatever became of the entry: a repeated key is a fault of form even in an unknown
        // section, or if the first one was itself refused.
        m_used[m_section] << key;
        return line;
    }

    QString valueFor(const Key &k, bool *valid)
    {
        const bool bad = faulty(Entry);
        *valid = !bad;
        // In this mode ports is 1 to 4 and monitor_port at least 5, so the monitor port is beyond
        // the board even when ports is left at its default of 4.
        if (m_mode == MonitorPort && QLatin1String(k.name) == QLatin1String("ports"))
            return QString::number(1 + m_random.bounded(4));
        // bounded(MaxPorts - 4) gives 0 to MaxPorts - 5, so the sum runs from 5 to MaxPorts and is
        // in range for the key itself.
        if (m_mode == MonitorPort && QLatin1String(k.name) == QLatin1String("monitor_port"))
            return QString::number(5 + m_random.bounded(BoardSettings::MaxPorts - 4));
        switch (k.kind) {
        case Key::Number:
            if (bad) {
                // Both neighbours of the range, a number too large for 32 bits, and texts that are
                // a decimal number only in part, or empty.
                return pick<QString>({QString::number(k.min - 1), QString::number(k.max + 1),
                                      QStringLiteral("99999999999"), QStringLiteral("muitas"),
                                      QStringLiteral("8 ; oito"), QStringLiteral("8.0"), QStringLiteral("0x10"),
                                      QStringLiteral("1 0"), QString()});
            } else {
                // Six draws in ten stay near the minimum, 1 to 8 for ports; the others cover the
                // range, where the + 1 makes the maximum reachable.
                int n =
                    chance(60) ? k.min + int(m_random.bounded(8)) : k.min + int(m_random.bounded(k.max - k.min + 1));
                if (chance(10))
                    n = chance(50) ? k.min : k.max;
                // Leading zeros must not change the number: 008 is 8.
                return (chance(10) ? QStringLiteral("00") : QString()) + QString::number(n);
            }
        case Key::Boolean:
            // Values, unlike names, must match in case: True is refused.
            return bad ? pickText({"True", "yes", "1", "", "talvez"}) : pickText({"true", "false"});
        case Key::Backend:
            return bad ? pickText({"SIP", "isdn", "", "local sip"}) : pickText({"local", "sip"});
        // Any text will do as a path, so a draw for a bad value is undone.
        case Key::Path:
            *valid = true;
            return pickText({"capturas", "/tmp/c", "a b/c", "ç/é", "", "x ; y", "../fora"});
        }
        return {};
    }

    void apply(const Key &k, const QString &value)
    {
        const QString key = QString::fromLatin1(k.name);
        // The names are compared without their section, which works because no name stands twice
        // in kKeys.
        if (key == QLatin1String("ports"))
            expected.ports = value.toInt();
        else if (key == QLatin1String("backend"))
            expected.lineBackend = value;
        else if (key == QLatin1String("monitor"))
            expected.monitor = value == QLatin1String("true");
        else if (key == QLatin1String("monitor_port")) {
            // The line is kept for the check at the end of make(). An empty path further down
            // leaves the default, and a relative one is joined as it stands: ../fora becomes
            // /placa/../fora.
            expected.monitorPort = value.toInt();
            m_monitorPortLine = m_line;
        } else if (key == QLatin1String("part_pause_ms"))
            expected.partPauseMs = value.toInt();
        else if (key == QLatin1String("capture_folder") && !value.isEmpty())
            expected.captureFolder = QDir(QStringLiteral("/placa")).absoluteFilePath(value);
        else if (key == QLatin1String("file") && !value.isEmpty())
            expected.logFile = QDir(QStringLiteral("/placa")).absoluteFilePath(value);
    }

    QRandomGenerator &m_random;
    // What the file may break, while fault is what it did break. Even with None a monitor port can
    // end up beyond the board by chance.
    Fault m_mode = None;
    int m_line = 0;
    QString m_section;   // empty before the first section
    bool m_sectionKnown = false;
    QHash<QString, QStringList> m_used;   // keys given so far, per section
    int m_monitorPortLine = 0;
};

// Puts the compared settings into one text, so that a mismatch shows both sides in full. A field
// added to BoardSettings is compared only once it is added here.
QString shown(const BoardSettings &s)
{
    QString sections;
    for (auto it = s.lineSections.begin(); it != s.lineSections.end(); ++it) {
        for (const LineSetting &e : *it)
            sections += QStringLiteral(" [%1] %2=%3 (linha %4)").arg(it.key(), e.key, e.value).arg(e.line);
    }
    return QStringLiteral("ports=%1 backend=%2 monitor=%3 monitor_port=%4 part_pause_ms=%5 capture=%6 log=%7%8")
        .arg(s.ports).arg(s.lineBackend).arg(s.monitor).arg(s.monitorPort).arg(s.partPauseMs)
        .arg(s.captureFolder, s.logFile, sections);
}

} // namespace

// Files in the INI form, each line drawn from what a person writes and gets wrong; the
// loader must reach every kind of line and rule, and each file either loads with what it
// says or is refused naming the first line the loader finds at fault.
void TstBoardSettings::randomIniFilesLoadOrNameTheLine()
{
    // The seed is fixed, so the file number in a failure message means the same file on the next
    // run.
    QRandomGenerator random(2026);
    QMap<RandomIni::Fault, int> outcomes;
    // Anchored at the start: the refusal must open with the line, as in "linha 2: " or "linha 2,
    // ".
    static const QRegularExpression lineNamed(QStringLiteral("^linha (\\d+)[:,]"));
    for (int i = 0; i < 2000; ++i) {
        RandomIni ini(random);
        ini.make();
        QString error;
        const auto s = parse(ini.text, &error);
        const QString what = QStringLiteral("file %1:\n%2").arg(i).arg(ini.lines);
        if (ini.fault == RandomIni::None) {
            QVERIFY2(s, qPrintable(what + QStringLiteral("refused: ") + error));
            QVERIFY2(
                shown(*s) == shown(ini.expected),
                qPrintable(what + QStringLiteral("loaded:   %1\nexpected: %2").arg(shown(*s), shown(ini.expected))));
            // These bounds do not come from RandomIni, so they also catch a mistake that it shares
            // with the loader.
            QVERIFY(s->ports >= 1 && s->ports <= BoardSettings::MaxPorts);
            QVERIFY(s->monitorPort >= 1 && s->monitorPort <= s->ports);
            QVERIFY(s->partPauseMs >= 0 && s->partPauseMs <= 2000);
        } else {
            // shown(*s) is called only if s holds settings, which it does only when this check
            // fails.
            QVERIFY2(!s, qPrintable(what + QStringLiteral("accepted: ") + (s ? shown(*s) : QString())));
            const auto m = lineNamed.match(error);
            QVERIFY2(m.hasMatch() && m.captured(1).toInt() == ini.faultLine,
                     qPrintable(what + QStringLiteral("expected line %1, refused: %2").arg(ini.faultLine).arg(error)));
        }
        ++outcomes[ini.fault];
    }
    // A change in the generator's weights shows in these counts before one falls under the 100
    // demanded below.
    qInfo("loaded %d; refused for the form %d, a section %d, an entry %d, the monitor port %d",
          outcomes[RandomIni::None], outcomes[RandomIni::Form], outcomes[RandomIni::Section],
          outcomes[RandomIni::Entry], outcomes[RandomIni::MonitorPort]);
    // Every outcome is common: the loader, not the text decoder, is what these files reach.
    for (auto fault : {RandomIni::None, RandomIni::Form, RandomIni::Section, RandomIni::Entry, RandomIni::MonitorPort})
        QVERIFY2(outcomes.value(fault) >= 100,
                 qPrintable(QStringLiteral("outcome %1: %2 of 2000").arg(fault).arg(outcomes.value(fault))));
}

void TstBoardSettings::secretsStayOutOfTheLog()
{
    // What the log says of the settings in force names a password's key, never its value.
    QString error;
    // Neither password value is part of a key here, so neither may turn up in the description.
    // password_file gives the name of a file and is shown in full.
    const auto s = parse("[sip]\npassword=segredo\ncaller_password=outro\npassword_file=senha.txt\n", &error);
    QVERIFY2(s, qPrintable(error));
    const QString said = s->describe();
    QVERIFY2(said.contains(QStringLiteral("[sip] password=***"))
                 && said.contains(QStringLiteral("[sip] caller_password=***")),
             qPrintable(said));
    QVERIFY(!said.contains(QStringLiteral("segredo")) && !said.contains(QStringLiteral("outro")));
    QVERIFY(said.contains(QStringLiteral("password_file=senha.txt")));
}

// The class with Q_OBJECT is declared in a .cpp file, so its moc output has to be included after
// it.
FXO_TEST_GUILESS_MAIN(TstBoardSettings)
#include "tst_boardsettings.moc"
