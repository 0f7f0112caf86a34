#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// A settings file in the INI form: "[section]" lines, "key=value" lines, and whole-line
// comments that start with ';' or '#'. A ';' after a value is part of the value. Lines may
// end in LF, CR LF or CR. Section and key names are case-insensitive (held in lower case).
struct IniEntry {
    QString section;
    QString key;
    QString value;   // trimmed
    int line = 0;    // from 1

    // "[section] key", as messages name it.
    QString name() const;
};

struct IniSection {
    QString name;
    int line = 0;
};

struct IniContents {
    QList<IniSection> sections;
    QList<IniEntry> entries;
};

namespace IniFile {
// The sections and entries in file order. Nothing, with the reason and the line, for text
// that is not UTF-8 text, a line that is neither a section, an entry nor a comment, an entry
// outside any section, or a key given twice in one section.
std::optional<IniContents> parse(const QByteArray &text, QString *error);
}
