// Makes board.ini(5), the manual page of the board's settings, from docs/settings.md at build
// time, so that the page and the reference never differ: the reference's paragraphs become
// the page's description, each "## [section]" a section, each row of its table an entry with
// the key, its default, what it does and an example.
//   make-settings-page SETTINGS.md OUT.5 VERSION
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

namespace {

// Text of the reference as roff: backslashes and a line's leading dot or quote escaped,
// `code` in bold, links as their text, **strong** in bold.
QString roff(QString text)
{
    text.replace(QLatin1Char('\\'), QStringLiteral("\\e"));
    text.replace(QStringLiteral("\\e|"), QStringLiteral("|"));
    static const QRegularExpression link(QStringLiteral("\\[([^\\]]*)\\]\\([^)]*\\)"));
    text.replace(link, QStringLiteral("\\1"));
    static const QRegularExpression code(QStringLiteral("`([^`]*)`"));
    text.replace(code, QStringLiteral("\\fB\\1\\fR"));
    static const QRegularExpression strong(QStringLiteral("\\*\\*([^*]*)\\*\\*"));
    text.replace(strong, QStringLiteral("\\fB\\1\\fR"));
    text.replace(QStringLiteral("-"), QStringLiteral("\\-"));
    if (text.startsWith(QLatin1Char('.')) || text.startsWith(QLatin1Char('\'')))
        text.prepend(QStringLiteral("\\&"));
    return text;
}

// The cells of a table row, "| a | b |"; a "\|" inside a cell is a "|".
QStringList cells(const QString &row)
{
    QString inner = row.trimmed();
    inner = inner.mid(1, inner.size() - 2);
    inner.replace(QStringLiteral("\\|"), QStringLiteral("\x01"));
    QStringList out;
    for (QString c : inner.split(QLatin1Char('|')))
        out << c.replace(QLatin1Char('\x01'), QLatin1Char('|')).trimmed();
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "uso: make-settings-page SETTINGS.md SAÍDA.5 VERSÃO\n");
        return 2;
    }
    QFile in(args[1]);
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "make-settings-page: %s: %s\n", qPrintable(args[1]), qPrintable(in.errorString()));
        return 1;
    }
    QStringList page{QStringLiteral(".TH BOARD.INI 5 \"\" \"fxo-console %1\" \"File formats\"").arg(args[3]),
                     QStringLiteral(".SH NAME"),
                     QStringLiteral("board.ini \\- the settings of fxo-console's software board"),
                     QStringLiteral(".SH DESCRIPTION")};
    QString paragraph;
    bool inCode = false;
    const auto flush = [&] {
        if (!paragraph.isEmpty())
            page << roff(paragraph.trimmed()) << QStringLiteral(".PP");
        paragraph.clear();
    };
    const QStringList lines = QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'));
    for (qsizetype i = 1; i < lines.size(); ++i) {   // the first line is the title
        const QString line = lines[i];
        if (line.startsWith(QLatin1String("```"))) {
            flush();
            page << (inCode ? QStringLiteral(".fi") : QStringLiteral(".nf"));
            inCode = !inCode;
            continue;
        }
        if (inCode) {
            page << roff(line);
            continue;
        }
        if (line.startsWith(QLatin1String("## "))) {
            flush();
            page << QStringLiteral(".SH \"%1\"").arg(line.mid(3).trimmed());
            continue;
        }
        if (line.startsWith(QLatin1Char('|'))) {
            flush();
            const QStringList c = cells(line);
            if (c.size() < 4 || c[0] == QLatin1String("key") || c[0].startsWith(QLatin1String("---")))
                continue;
            page << QStringLiteral(".TP") << roff(c[0]) << roff(QStringLiteral("%1 (default: %2).").arg(c[2], c[1]))
                 << QStringLiteral(".br") << roff(QStringLiteral("Example: %1").arg(c[3]));
            continue;
        }
        if (line.trimmed().isEmpty()) {
            flush();
            continue;
        }
        paragraph += QLatin1Char(' ') + line.trimmed();
    }
    flush();
    page << QStringLiteral(".SH SEE ALSO")
         << QStringLiteral("fxo\\-console(1), softboard\\-serve(1), softboard\\-call(1)");
    QFile out(args[2]);
    if (!out.open(QIODevice::WriteOnly) || out.write(page.join(QLatin1Char('\n')).toUtf8() + '\n') < 0) {
        std::fprintf(stderr, "make-settings-page: %s: %s\n", qPrintable(args[2]), qPrintable(out.errorString()));
        return 1;
    }
    return 0;
}
