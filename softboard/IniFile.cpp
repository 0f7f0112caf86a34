#include "IniFile.h"

#include <QHash>
#include <QStringDecoder>

QString IniEntry::name() const
{
    // One arg() call fills both places, so a "%2" inside the section name is not taken for a place
    // to fill.
    return QStringLiteral("[%1] %2").arg(section, key);
}

namespace IniFile {

namespace {
// A line quoted in a message, cut short.
QString shown(const QString &line)
{
    return line.size() <= 40 ? line : line.left(40) + QStringLiteral("…");
}
} // namespace

std::optional<IniContents> parse(const QByteArray &bytes, QString *error)
{
    const auto refuse = [error](const QString &why) -> std::optional<IniContents> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (bytes.contains('\0'))
        return refuse(QStringLiteral("não é um arquivo de texto"));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return refuse(QStringLiteral("não é um arquivo de texto em UTF-8"));
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));

    IniContents contents;
    QHash<QString, int> seen;   // "section/key" -> line
    QString section;
    int number = 0;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        ++number;
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']')) || line.size() < 3)
                return refuse(QStringLiteral("linha %1: seção mal formada: %2").arg(number).arg(shown(line)));
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            contents.sections << IniSection{section, number};
            continue;
        }
        const auto eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return refuse(QStringLiteral("linha %1: esperado chave=valor ou [seção]: %2").arg(number).arg(shown(line)));
        IniEntry entry{section, line.left(eq).trimmed().toLower(), line.mid(eq + 1).trimmed(), number};
        if (section.isEmpty())
            return refuse(QStringLiteral("linha %1: chave \"%2\" fora de uma seção").arg(number).arg(shown(entry.key)));
        const QString id = section + QLatin1Char('/') + entry.key;
        if (const auto before = seen.constFind(id); before != seen.constEnd())
            return refuse(
                QStringLiteral("linha %1: %2 repetida (já na linha %3)").arg(number).arg(entry.name()).arg(*before));
        seen.insert(id, number);
        contents.entries << entry;
    }
    return contents;
}

} // namespace IniFile
