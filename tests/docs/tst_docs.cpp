// The README and the pages of docs/ as a reader meets them: every link between them leads to
// a file that is there and, when it names a heading, to that heading; and every key of the
// shipped board.ini is in the settings' reference, under its section.
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

QString read(const QString &path)
{
    // A file that cannot be opened and an empty one both give an empty string, so the tests check
    // for that before they rely on the text.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The anchor a heading gets where the pages are read (GitHub's rule): lower case, spaces to
// hyphens, everything but letters, digits, hyphens and underscores dropped.
QString anchorOf(const QString &heading)
{
    QString out;
    // "Ports & lines" becomes "ports--lines": the & is dropped, and the spaces on both sides of it
    // each leave a hyphen. Accented letters count as letters and are kept.
    for (const QChar c : heading.trimmed().toLower()) {
        if (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_'))
            out += c;
        else if (c == QLatin1Char(' '))
            out += QLatin1Char('-');
    }
    return out;
}

QSet<QString> anchorsOf(const QString &markdown)
{
    QSet<QString> anchors;
    // Turned over at each ``` line, opening or closing, so that a "# comment" in a block of code
    // is not taken for a heading.
    bool code = false;
    for (const QString &line : markdown.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("```")))
            code = !code;
        static const QRegularExpression heading(QStringLiteral("^#{1,6} (.*)$"));
        const auto m = heading.match(line);
        if (!code && m.hasMatch())
            anchors << anchorOf(m.captured(1));
    }
    return anchors;
}

QStringList pages()
{
    // The README and the .md files directly in docs/. Subfolders are not searched.
    QStringList out{QStringLiteral(FXO_SOURCE_DIR "/README.md")};
    for (const QString &name :
         QDir(QStringLiteral(FXO_SOURCE_DIR "/docs")).entryList({QStringLiteral("*.md")}, QDir::Files))
        out << QStringLiteral(FXO_SOURCE_DIR "/docs/") + name;
    return out;
}

} // namespace

class TstDocs : public QObject
{
    Q_OBJECT

private slots:
    void linksLeadSomewhere_data();
    void linksLeadSomewhere();
    void everyKeyOfTheShippedBoardIniIsDocumented();
};

void TstDocs::linksLeadSomewhere_data()
{
    QTest::addColumn<QString>("page");
    for (const QString &page : pages())
        QTest::addRow("%s", qPrintable(QFileInfo(page).fileName())) << page;
}

void TstDocs::linksLeadSomewhere()
{
    QFETCH(QString, page);
    const QString text = read(page);
    QVERIFY(!text.isEmpty());
    // Captures what stands between "](" and ")", when it has no spaces. The targets of images
    // match as well, so their files are checked too.
    static const QRegularExpression link(QStringLiteral("\\]\\(([^)\\s]+)\\)"));
    // Gathered and reported together, so that one run shows every broken link of the page.
    QStringList broken;
    for (auto it = link.globalMatch(text); it.hasNext();) {
        const QString target = it.next().captured(1);
        // Links that leave the tree are not followed, so the test needs no network.
        if (target.contains(QLatin1String("://")) || target.startsWith(QLatin1String("mailto:")))
            continue;
        // "settings.md#lines" splits into the file and the anchor "lines". A bare "#lines" has no
        // file part and means the page itself. Other paths start from the page's own folder.
        const qsizetype hash = target.indexOf(QLatin1Char('#'));
        const QString file = hash < 0 ? target : target.left(hash);
        const QString anchor = hash < 0 ? QString() : target.mid(hash + 1);
        const QString path = file.isEmpty() ? page : QFileInfo(page).dir().filePath(file);
        if (!QFileInfo::exists(path)) {
            broken << QStringLiteral("%1: no such file").arg(target);
            continue;
        }
        // Headings are looked for only in Markdown. For any other kind of file, being there is
        // enough.
        if (!anchor.isEmpty() && path.endsWith(QLatin1String(".md")) && !anchorsOf(read(path)).contains(anchor))
            broken << QStringLiteral("%1: no such heading").arg(target);
    }
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join(QLatin1String("; "))));
}

void TstDocs::everyKeyOfTheShippedBoardIniIsDocumented()
{
    // The reference's tables, by section: the keys each row's first cell names.
    const QString reference = read(QStringLiteral(FXO_SOURCE_DIR "/docs/settings.md"));
    QVERIFY(!reference.isEmpty());
    // The section is part of the entry, as in "lines backend", so a key documented under one
    // section does not count for the same name in another.
    QSet<QString> documented;   // "section key"
    QString section;
    static const QRegularExpression sectionHeading(QStringLiteral("^## \\[([a-z]+)\\]"));
    static const QRegularExpression code(QStringLiteral("`([a-z_]+)`"));
    for (const QString &line : reference.split(QLatin1Char('\n'))) {
        // "## [lines]" opens a section, and any other "## " heading closes it, so tables further
        // down are not counted under it. A "### " heading changes nothing.
        if (const auto m = sectionHeading.match(line); m.hasMatch())
            section = m.captured(1);
        else if (line.startsWith(QLatin1String("## ")))
            section.clear();
        if (section.isEmpty() || !line.startsWith(QLatin1String("| `")))
            continue;
        // The row starts with a bar, so field 0 is empty and field 1 is the first cell. Names in
        // backquotes in later cells do not count as documented.
        const QString first = line.section(QLatin1Char('|'), 1, 1);
        for (auto it = code.globalMatch(first); it.hasNext();)
            documented << section + QLatin1Char(' ') + it.next().captured(1);
    }
    // If the layout of the tables changed and the patterns stopped matching, this says so
    // directly, before every key is reported missing.
    QVERIFY(documented.size() > 40);

    // Every key the shipped file sets or shows commented out.
    const QString shipped = read(QStringLiteral(FXO_SOURCE_DIR "/board-data/board.ini"));
    QVERIFY(!shipped.isEmpty());
    static const QRegularExpression iniSection(QStringLiteral("^\\[([a-z]+)\\]"));
    // The optional semicolon takes in keys shown commented out: ";backend=local" gives "backend".
    // A sentence such as "; the port = 1" does not match, since more than one word stands before
    // the equals sign.
    static const QRegularExpression iniKey(QStringLiteral("^;?\\s*([a-z_]+)\\s*="));
    QStringList missing;
    int keys = 0;
    for (const QString &line : shipped.split(QLatin1Char('\n'))) {
        if (const auto m = iniSection.match(line); m.hasMatch()) {
            section = m.captured(1);
            continue;
        }
        const auto m = iniKey.match(line);
        if (!m.hasMatch())
            continue;
        ++keys;
        if (!documented.contains(section + QLatin1Char(' ') + m.captured(1)))
            missing << QStringLiteral("[%1] %2").arg(section, m.captured(1));
    }
    // Without a minimum, a pattern that matched no keys would leave missing empty and the test
    // would pass having checked nothing.
    QVERIFY(keys > 30);
    QVERIFY2(missing.isEmpty(),
             qPrintable(QStringLiteral("not in docs/settings.md: ") + missing.join(QLatin1String(", "))));
}

FXO_TEST_GUILESS_MAIN(TstDocs)
#include "tst_docs.moc"
