// An installed tree (cmake --install, or a package unpacked with dpkg -x), checked as a user
// meets it: what lies where, the menu entry and manual pages, and the installed programs
// run from their installed paths. FXO_INSTALLED_PREFIX names the tree's prefix (…/usr).
#include "RecordingEditor.h"
#include "TestHome.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

class TstInstalled : public QObject
{
    Q_OBJECT

    QDir m_prefix;
    // Deleted with its contents when the test object goes. What one test writes here is still
    // there for the next, so file names must not clash.
    QTemporaryDir m_home;

    // Joins the names without checking that anything is there; callers test for existence
    // themselves.
    QString path(const QString &relative) const { return m_prefix.filePath(relative); }

    // A run of an installed program with this test's own home, so no user's settings, log
    // or captures are read or touched.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), m_home.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_home.filePath(QStringLiteral("data")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("FXO_CONSOLE_EDITOR"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   QStringLiteral("fxo.board.audio.debug=true")); // the plays' lines
        return env;
    }

    QString helpOf(const QString &program) const;
    QByteArray pageOf(const QString &name, int section = 1) const;

    static QString readAll(const QString &file)
    {
        // An unreadable file reads as empty text, so the caller's contains() checks fail instead
        // of needing an error path of their own.
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    void initTestCase();
    void layout_data();
    void layout();
    void binHoldsOnlyPrograms();
    void manualPagesFollowTheOptions_data();
    void manualPagesFollowTheOptions();
    void manualPagesShowTheAccents_data() { manualPagesFollowTheOptions_data(); }
    void manualPagesShowTheAccents();
    void manualPagesSpeakPortuguese_data() { manualPagesFollowTheOptions_data(); }
    void manualPagesSpeakPortuguese();
    void manualPagesSayTheirNameOnce_data() { manualPagesFollowTheOptions_data(); }
    void manualPagesSayTheirNameOnce();
    void desktopFiles_data();
    void desktopFiles();
    void icons();
    void sayFindsTheInstalledPrompts();
    void consoleRunsFromTheMenuCommand();
    void settingsPageNamesEveryKey();
};

void TstInstalled::initTestCase()
{
    // Qt Test runs this before the other tests and drops them if it fails, so none of them works
    // on an unset prefix.
    const QString prefix = qEnvironmentVariable("FXO_INSTALLED_PREFIX");
    QVERIFY2(!prefix.isEmpty() && QFileInfo(prefix).isDir(), "FXO_INSTALLED_PREFIX must name an installed tree");
    m_prefix = QDir(prefix);
    QVERIFY(m_home.isValid());
}

void TstInstalled::layout_data()
{
    QTest::addColumn<QString>("file");
    for (const char *f :
         {"bin/softboard-say", "bin/softboard-call", "bin/softboard-serve", "bin/softboard-prompts",
          "lib/fxo-console/fxo-console", "lib/fxo-console/Leiame.txt", "lib/fxo-console/1.wav", "lib/fxo-console/2.wav",
          "lib/fxo-console/3.wav", "lib/fxo-console/4.wav", "lib/fxo-console/5.wav",
          "share/fxo-console/board/board.ini", "share/fxo-console/board/StockSigs/mil.wav",
          "share/fxo-console/board/StockSigs/mil-continuo.wav"})
        QTest::addRow("%s", f) << QString::fromLatin1(f);
}

void TstInstalled::layout()
{
    QFETCH(QString, file);
    QVERIFY2(QFileInfo(path(file)).isFile(), qPrintable(path(file)));
}

void TstInstalled::binHoldsOnlyPrograms()
{
    const QFileInfo link(path(QStringLiteral("bin/fxo-console")));
    QVERIFY(link.isSymLink());
    // Both sides are resolved in full, so a relative link, or a prefix that itself lies behind a
    // link, still compares equal.
    QCOMPARE(QFileInfo(link.symLinkTarget()).canonicalFilePath(),
             QFileInfo(path(QStringLiteral("lib/fxo-console/fxo-console"))).canonicalFilePath());
    // Links to files are listed too and judged by their target, so fxo-console is covered along
    // with the real files.
    for (const QFileInfo &f : QDir(path(QStringLiteral("bin"))).entryInfoList(QDir::Files))
        QVERIFY2(f.isExecutable(), qPrintable(f.fileName() + QStringLiteral(" is not a program")));
}

void TstInstalled::manualPagesFollowTheOptions_data()
{
    QTest::addColumn<QString>("program");
    for (const char *p : {"bin/fxo-console", "bin/softboard-say", "bin/softboard-call", "bin/softboard-serve",
                          "bin/softboard-prompts"})
        QTest::addRow("%s", p) << QString::fromLatin1(p);
}

// A program's --help as a user reads it in a UTF-8 terminal, with no desktop.
QString TstInstalled::helpOf(const QString &program) const
{
    QProcess help;
    QProcessEnvironment env = environment();
    // environment() asks for the offscreen platform; taking that out as well leaves --help nothing
    // to draw on. LC_ALL outranks the other locale settings, so the output is UTF-8 and decodes
    // correctly below.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    help.setProcessEnvironment(env);
    help.start(path(program), {QStringLiteral("--help")});
    // A timeout and a failing exit code both become empty text, which the callers treat as a
    // failure.
    if (!help.waitForFinished(10'000) || help.exitCode() != 0)
        return {};
    return QString::fromUtf8(help.readAllStandardOutput());
}

// The page's roff source, as the tree ships it (compressed in a package).
QByteArray TstInstalled::pageOf(const QString &name, int section) const
{
    const QString compressed = path(QStringLiteral("share/man/man%2/%1.%2.gz").arg(name).arg(section));
    if (QFileInfo(compressed).isFile()) {
        QProcess gzip;
        gzip.start(QStringLiteral("gzip"), {QStringLiteral("-dc"), compressed});
        gzip.waitForFinished(10'000);
        return gzip.readAllStandardOutput();
    }
    QFile f(path(QStringLiteral("share/man/man%2/%1.%2").arg(name).arg(section)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// board.ini(5) is installed and names every key the installed board.ini sets or shows.
void TstInstalled::settingsPageNamesEveryKey()
{
    QString page = QString::fromUtf8(pageOf(QStringLiteral("board.ini"), 5));
    QVERIFY2(!page.isEmpty(), "no board.ini(5)");
    page.remove(QRegularExpression(QStringLiteral(R"(\\f[BIRP])"))).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    // Each entry's keys: the line after its .TP, "ports" or "tls_certificate, tls_key".
    QSet<QString> entries;
    const QStringList lines = page.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] == QLatin1String(".TP")) {
            for (const QString &k : lines[i + 1].split(QStringLiteral(", ")))
                entries << k.trimmed();
        }
    }
    QFile ini(path(QStringLiteral("share/fxo-console/board/board.ini")));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    int keys = 0;
    const QRegularExpression key(QStringLiteral(R"(^;?\s*([a-z_]+)\s*=)"));
    for (const QByteArray &line : ini.readAll().split('\n')) {
        const auto m = key.match(QString::fromUtf8(line));
        if (!m.hasMatch())
            continue;
        ++keys;
        QVERIFY2(entries.contains(m.captured(1)), qPrintable(m.captured(1)));
    }
    QVERIFY(keys > 30);
}

void TstInstalled::manualPagesFollowTheOptions()
{
    QFETCH(QString, program);
    const QString options = helpOf(program);
    QVERIFY2(!options.isEmpty(), qPrintable(program + QStringLiteral(" --help failed")));
    const QString name = QFileInfo(program).fileName();
    QString page = QString::fromUtf8(pageOf(name));
    QVERIFY2(!page.isEmpty(), qPrintable(name + QStringLiteral(" has no manual page")));
    // Font changes and escaped hyphens would hide the option names: \fB\-\-help\fR becomes --help,
    // which can then be matched against the program's own text.
    page.remove(QRegularExpression(QStringLiteral(R"(\\f[BIRP])"))).replace(QStringLiteral("\\-"), QStringLiteral("-"));
    QVERIFY(page.contains(QStringLiteral(".TH ") + name.toUpper()));
    // The dashes must not follow a letter, digit, underscore or another dash, so a rule of dashes
    // or a hyphen inside a word is not taken for an option. Inner hyphens belong to the name, as
    // in --no-net.
    const QRegularExpression option(QStringLiteral(R"((?<![\w-])--[a-z][a-z-]*)"));
    int found = 0;
    for (const auto &m : option.globalMatch(options)) {
        QVERIFY2(page.contains(m.captured()), qPrintable(name + QStringLiteral(": ") + m.captured()));
        ++found;
    }
    QVERIFY(found >= 2);   // at least --help and --version
}

// Each word of --help with an accented letter reads the same in the page as man shows it:
// in its roff source, and rendered by groff for a UTF-8 terminal, as man does.
void TstInstalled::manualPagesShowTheAccents()
{
    QFETCH(QString, program);
    // The heading of the options is the page's OPTIONS section, named as help2man names them.
    const QString options = helpOf(program).remove(QStringLiteral("\nOpções:\n"));
    const QString name = QFileInfo(program).fileName();
    QStringList words;
    for (const auto &m :
         QRegularExpression(QStringLiteral(R"(\w*(?:(?![\x{0}-\x{7f}])\p{L})\w*)")).globalMatch(options))
        words << m.captured();
    words.removeDuplicates();
    QVERIFY2(!words.isEmpty(), qPrintable(name + QStringLiteral(": no accented word in --help")));
    const QByteArray source = pageOf(name);
    for (const QString &word : std::as_const(words))
        QVERIFY2(QString::fromUtf8(source).contains(word), qPrintable(name + QStringLiteral(" source: ") + word));

    const QString groff = QStandardPaths::findExecutable(QStringLiteral("groff"));
    if (groff.isEmpty())
        QSKIP("groff is not installed: the page's source was checked, not how man shows it");
    QProcess render;
    // groff reads the page in the encoding of the locale, as man does: a UTF-8 terminal's,
    // whatever this test was started in (with LANG unset, Latin-1: "botÃµes").
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    render.setProcessEnvironment(env);
    // One long line per paragraph, so no word is hyphenated; plain text, no overstriking.
    render.start(groff, {QStringLiteral("-k"), QStringLiteral("-man"), QStringLiteral("-Tutf8"),
                         QStringLiteral("-rLL=4000n"), QStringLiteral("-P-cbou")});
    render.write(source);
    render.closeWriteChannel();
    QVERIFY(render.waitForFinished(10'000));
    const QString shown = QString::fromUtf8(render.readAllStandardOutput());
    QVERIFY2(!shown.contains(QStringLiteral("??")), qPrintable(name));
    for (const QString &word : std::as_const(words))
        QVERIFY2(shown.contains(word), qPrintable(name + QStringLiteral(" as shown: ") + word));
}

// The page's text as a reader sees it: no roff escapes of fonts and spacing.
static QString plainPage(const QByteArray &source)
{
    return QString::fromUtf8(source)
        .remove(QRegularExpression(QStringLiteral(R"(\\f[BIRP]|\\[,/])")))
        .replace(QStringLiteral("\\-"), QStringLiteral("-"));
}

// What Qt's parser writes in English unless told otherwise reads in Portuguese in the page,
// as in --help: no "Displays help…", "Arguments:" or "[options]".
void TstInstalled::manualPagesSpeakPortuguese()
{
    QFETCH(QString, program);
    const QString name = QFileInfo(program).fileName();
    const QString page = plainPage(pageOf(name));
    QVERIFY2(!page.isEmpty(), qPrintable(name + QStringLiteral(" has no manual page")));
    for (const char *english : {"Usage", "Displays", "Arguments", "[options]", "help-all"})
        QVERIFY2(!page.contains(QLatin1String(english)),
                 qPrintable(name + QStringLiteral(": ") + QLatin1String(english)));
    QVERIFY2(page.contains(QStringLiteral("[opções]")), qPrintable(name));
    QVERIFY2(page.contains(QStringLiteral("Mostra esta ajuda.")), qPrintable(name));
}

// The line of NAME is said once: no paragraph of the page repeats it.
void TstInstalled::manualPagesSayTheirNameOnce()
{
    QFETCH(QString, program);
    const QString name = QFileInfo(program).fileName();
    const QString page = plainPage(pageOf(name));
    const auto m = QRegularExpression(QStringLiteral("\\.SH NAME\\n%1 - (.+)\\n").arg(name)).match(page);
    QVERIFY2(m.hasMatch(), qPrintable(name + QStringLiteral(": no NAME line")));
    const QString tagline = m.captured(1).trimmed();
    // Paragraphs: the text between the lines of roff's requests.
    static const QRegularExpression request(QStringLiteral("\\n\\.[^\\n]*\\n"));
    const QStringList paragraphs = page.section(m.captured(0), 1).split(request);
    for (QString p : paragraphs) {
        p = p.simplified();
        if (p.endsWith(QLatin1Char('.')))
            p.chop(1);
        QVERIFY2(p.compare(tagline, Qt::CaseInsensitive) != 0, qPrintable(name + QStringLiteral(": again: ") + p));
    }
}

void TstInstalled::desktopFiles_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("file");
    QTest::addRow("desktop entry") << "desktop-file-validate" << QStringList{}
                                   << "share/applications/fxo-console.desktop";
    // --no-net keeps the validator from fetching the addresses the file mentions, so the result
    // does not depend on a connection.
    QTest::addRow("AppStream") << "appstreamcli" << QStringList{"validate", "--no-net"}
                               << "share/metainfo/br.fxoconsole.FxoConsole.metainfo.xml";
}

void TstInstalled::desktopFiles()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, args);
    QFETCH(QString, file);
    // Comes before the search for the tool, so a missing file fails even on a machine where the
    // rest is skipped.
    QVERIFY2(QFileInfo(path(file)).isFile(), qPrintable(path(file)));
    const QString program = QStandardPaths::findExecutable(tool);
    if (program.isEmpty())
        QSKIP(qPrintable(tool + QStringLiteral(" is not installed")));
    QProcess validate;
    // One readAll() then holds both streams, whichever of them the tool uses for its complaints.
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(program, args << path(file));
    QVERIFY(validate.waitForFinished(60'000));
    QVERIFY2(validate.exitCode() == 0, validate.readAll().constData());
    // Runs for both rows, though it concerns the menu entry alone. The line ends on either side
    // demand the whole line: an Exec with an extra argument would not match.
    const QString entry = readAll(path(QStringLiteral("share/applications/fxo-console.desktop")));
    QVERIFY(entry.contains(QStringLiteral("\nExec=fxo-console\n")));
    QVERIFY(entry.contains(QStringLiteral("\nCategories=Network;Telephony;\n")));
}

void TstInstalled::icons()
{
    // A file that is missing or cannot be decoded loads as a null image. The picture's real size
    // must equal the one its folder promises, for example 48 by 48 in 48x48.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString file = path(QStringLiteral("share/icons/hicolor/%1x%1/apps/fxo-console.png").arg(size));
        const QImage icon(file);
        QVERIFY2(!icon.isNull(), qPrintable(file));
        QCOMPARE(icon.size(), QSize(size, size));
        QVERIFY(icon.hasAlphaChannel());
    }
}

void TstInstalled::sayFindsTheInstalledPrompts()
{
    QProcess say;
    say.setProcessEnvironment(environment());
    const QString wav = m_home.filePath(QStringLiteral("dinheiro.wav"));
    say.start(path(QStringLiteral("bin/softboard-say")), {QStringLiteral("--wav"), wav, QStringLiteral("money"),
                                                         QStringLiteral("12,34")});
    QVERIFY(say.waitForFinished(10'000));
    QVERIFY2(say.exitCode() == 0, say.readAllStandardError().constData());
    QVERIFY(QString::fromUtf8(say.readAllStandardOutput())
                .startsWith(QStringLiteral("doze reais e trinta e quatro centavos")));
    QVERIFY(QFileInfo(wav).size() > 8000 * 2);   // over a second of speech
}

// What a user does after installing: start the console by its menu command, start the
// board, answer, speak a value, play the five files, open the read-me, hang up.
void TstInstalled::consoleRunsFromTheMenuCommand()
{
    QDir(m_home.path()).mkpath(QStringLiteral("config/fxo-console"));
    QFile ini(m_home.filePath(QStringLiteral("config/fxo-console/board.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[lines]\nbackend=local\n");   // no network in a test
    ini.close();
    RecordingEditor editor;
    QVERIFY(editor.create(m_home.path()));

    // The menu's Exec=fxo-console, found in the tree's bin/ as on a user's PATH.
    const QString program =
        QStandardPaths::findExecutable(QStringLiteral("fxo-console"), {path(QStringLiteral("bin"))});
    QVERIFY(!program.isEmpty());
    QProcess console;
    console.setProcessEnvironment(environment());
    console.start(program,
                  {QStringLiteral("--editor"), editor.program(), QStringLiteral("--clicar"),
                   QStringLiteral("cmdIniciaParlorKit,cmdAtender,cmdFalaDinheiro,1000,cmdFalaArquivos,5000,"
                                  "cmdLeiaMe,cmdDesligar,cmdFinalizaParlorKit")});
    QVERIFY(console.waitForFinished(60'000));
    const QString window = QString::fromUtf8(console.readAllStandardOutput());
    QVERIFY2(console.exitCode() == 0, qPrintable(window + QString::fromUtf8(console.readAllStandardError())));
    for (const char *line : {"Versão DLL -> SoftBoard", "(Port 1) Parlorkit iniciada com sucesso",
                             "(Port 1) Atendeu com sucesso", "(Port 1) 102", "(Port 1) Desligou com sucesso",
                             "(Port 1) Parlorkit finalizada com sucesso"})
        QVERIFY2(window.contains(QString::fromUtf8(line)), qPrintable(window));
    QVERIFY2(!window.contains(QStringLiteral("Erro")), qPrintable(window));

    QCOMPARE(editor.opened(), QFileInfo(path(QStringLiteral("lib/fxo-console/Leiame.txt"))).canonicalFilePath());
    const QString log = readAll(m_home.filePath(QStringLiteral("state/fxo-console/board.log")));
    const QString board = QFileInfo(path(QStringLiteral("share/fxo-console/board"))).canonicalFilePath();
    QVERIFY2(log.contains(QStringLiteral("biblioteca iniciada em ") + board), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("terminou de tocar a lista de reprodução (5 itens) (102)")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("porta 1: toca PlayCurrency(porta 1")), qPrintable(log));
    const QFileInfoList captures = QDir(m_home.filePath(QStringLiteral("data/fxo-console/capturas")))
                                       .entryInfoList({QStringLiteral("*.wav")}, QDir::Files);
    QCOMPARE(captures.size(), 1);
    QVERIFY(captures.first().size() > 8000 * 2 * 4);   // the value and the five files, over 4 s
}

FXO_TEST_GUILESS_MAIN(TstInstalled)
#include "tst_installed.moc"
