// The program itself, started as a user would: with no desktop, or a display it cannot open,
// it says what it needs and stops, but still answers --help and --version; started through
// bin/'s link it finds its own folder, where its read-me lies.
#include "RecordingEditor.h"
#include "TestHome.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TstStartup : public QObject
{
    Q_OBJECT

    // An X display number no server on this machine answers.
    static QString deadDisplay()
    {
        // The kernel's table also lists abstract sockets, which have no file under /tmp. Where it
        // cannot be read the array stays empty, and the file checks below decide alone.
        QFile sockets(QStringLiteral("/proc/net/unix"));
        const QByteArray listening = sockets.open(QIODevice::ReadOnly) ? sockets.readAll() : QByteArray();
        // Tries 1999 down to 1001. The table is searched as plain text, so a longer number
        // beginning with the same digits also rules n out, which costs one candidate and no more.
        for (int n = 1999; n > 1000; --n) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(n);
            if (!QFileInfo::exists(socket) && !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
                && !listening.contains(socket.toLatin1()))
                return QStringLiteral(":%1").arg(n);
        }
        // Empty when no number is free; the data row then reads "DISPLAY=" with nothing after it,
        // and the test skips on that.
        return {};
    }

    // Started through bin/'s link, with no desktop unless offscreen or given one, and no
    // session's runtime folder, as su - user starts it.
    static QProcess *start(QProcess &p, const QStringList &args, bool offscreen = false,
                           const QStringList &display = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"})
            env.remove(QLatin1String(name));
        if (offscreen)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        for (const QString &setting : display)
            env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(FXO_BIN_DIR "/fxo-console"), args);
        return &p;
    }

private slots:
    void withoutADesktopItSaysWhatItNeeds();
    void aDisplayItCannotOpenIsSaidInOneLine_data();
    void aDisplayItCannotOpenIsSaidInOneLine();
    void helpAndVersionNeedNoDesktop();
    void throughTheLinkItFindsItsFolder();
    void clicksOnlyItsOwnButtons();
    void clicksGoOnPastAMessage();
};

void TstStartup::withoutADesktopItSaysWhatItNeeds()
{
    QProcess p;
    start(p, {});
    QVERIFY(p.waitForFinished(10'000));
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // The hint names the program as it was started, here by its path in the build.
    QVERIFY2(err.contains(QStringLiteral("precisa de uma sessão gráfica"))
                 && err.contains(QStringLiteral("QT_QPA_PLATFORM=offscreen ") + p.program() + QLatin1Char('\n')),
             qPrintable(err));
    QCOMPARE(err.count(QLatin1Char('\n')), 1);   // one line
}

void TstStartup::aDisplayItCannotOpenIsSaidInOneLine_data()
{
    // "display" goes into the child's environment; "named" is the text the error must give right
    // after its opening bracket.
    QTest::addColumn<QStringList>("display");
    QTest::addColumn<QString>("named");
    const QString dead = deadDisplay();
    QTest::addRow("DISPLAY with no X server") << QStringList{QStringLiteral("DISPLAY=") + dead}
                                              << QStringLiteral("DISPLAY=") + dead;
    QTest::addRow("xcb forced without a DISPLAY") << QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb")}
                                                  << QStringLiteral("QT_QPA_PLATFORM=xcb");
    QTest::addRow("WAYLAND_DISPLAY with no compositor")
        << QStringList{QStringLiteral("WAYLAND_DISPLAY=fxo-console-sem-compositor")}
        << QStringLiteral("WAYLAND_DISPLAY=fxo-console-sem-compositor");
}

void TstStartup::aDisplayItCannotOpenIsSaidInOneLine()
{
    QFETCH(QStringList, display);
    QFETCH(QString, named);
    if (named.endsWith(QLatin1Char('=')))
        QSKIP("every X display number here has a server");
    QProcess p;
    start(p, {}, false, display);
    QVERIFY(p.waitForFinished(10'000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);   // not Qt's abort
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(err.startsWith(QStringLiteral("fxo-console: não foi possível abrir a tela (") + named)
                 && err.contains(QStringLiteral("QT_QPA_PLATFORM=offscreen ") + p.program() + QLatin1Char('\n')),
             qPrintable(err));
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
    // --help and --version need no display, not even a broken one.
    QProcess help;
    start(help, {QStringLiteral("--help")}, false, display);
    QVERIFY(help.waitForFinished(10'000));
    QCOMPARE(help.exitCode(), 0);
}

void TstStartup::helpAndVersionNeedNoDesktop()
{
    QProcess version;
    start(version, {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(10'000));
    QCOMPARE(version.exitCode(), 0);
    // trimmed() drops the line end. FXO_VERSION is joined in at compile time, so the test and the
    // program must be built with the same value.
    QCOMPARE(QString::fromUtf8(version.readAllStandardOutput()).trimmed(), QStringLiteral("fxo-console " FXO_VERSION));
    QProcess help;
    start(help, {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(10'000));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(QString::fromUtf8(help.readAllStandardOutput()).contains(QStringLiteral("--biblioteca")));
}

// The button names a text gives, in its order.
static QStringList buttonsOfTheWindow(const QString &text)
{
    // Duplicates go but the first mention keeps its place, so two texts compare equal when they
    // introduce the same names in the same order.
    QStringList names;
    for (const auto &m : QRegularExpression(QStringLiteral(R"(\bcmd[A-Za-z]+)")).globalMatch(text))
        names << m.captured();
    names.removeDuplicates();
    return names;
}

void TstStartup::throughTheLinkItFindsItsFolder()
{
    QVERIFY(QFileInfo(QStringLiteral(FXO_BIN_DIR "/fxo-console")).isSymLink());
    QTemporaryDir dir;
    RecordingEditor editor;
    QVERIFY(editor.create(dir.path()));

    QProcess p;
    start(p,
          {QStringLiteral("--editor"), editor.program(), QStringLiteral("--clicar"), QStringLiteral("cmdLeiaMe,200")},
          true);
    QVERIFY(p.waitForFinished(20'000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(editor.opened(), QStringLiteral(FXO_APP_DIR "/Leiame.txt"));
}

void TstStartup::clicksOnlyItsOwnButtons()
{
    QProcess help;
    start(help, {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(10'000));
    const QStringList named = buttonsOfTheWindow(QString::fromUtf8(help.readAllStandardOutput()));
    // Keeps the last comparison from passing on two empty lists. Adding or removing a button in
    // --help means changing this number.
    QCOMPARE(named.size(), 13);

    QProcess p;
    start(p, {QStringLiteral("--clicar"), QStringLiteral("cmdIniciaParlorKit,cmdNada")}, true);
    QVERIFY(p.waitForFinished(20'000));
    QCOMPARE(p.exitCode(), 2);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("\"cmdNada\" não é um botão da janela")), qPrintable(err));
    // Takes what follows the first "cmdNada", so the rejected name itself is left out and the
    // names the message offers remain; they must match those of --help, order included.
    QCOMPARE(buttonsOfTheWindow(err.section(QStringLiteral("cmdNada"), 1)), named);
}

// Nobody is at the window to close a message box: its title and text go to stdout, it is
// taken as accepted, and the next click is made (its line is in the log written at the end).
// Without XDG_RUNTIME_DIR, as start() runs it, the console says nothing of that folder: it
// keeps nothing there.
void TstStartup::clicksGoOnPastAMessage()
{
    QProcess p;
    start(p, {QStringLiteral("--clicar"), QStringLiteral("cmdReproduzir,cmdFalaHora")}, true);
    QVERIFY(p.waitForFinished(20'000));
    QCOMPARE(p.exitCode(), 0);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString told = QStringLiteral("Mensagem (fxo-console): É preciso preencher todos os campos... [OK]\n");
    QVERIFY2(out.startsWith(told), qPrintable(out));
    QVERIFY2(out.section(told, 1).contains(QStringLiteral("ATENÇÃO: O Driver não está inicializado")),
             qPrintable(out));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(!err.contains(QStringLiteral("XDG_RUNTIME_DIR")), qPrintable(err));
}

FXO_TEST_GUILESS_MAIN(TstStartup)
#include "tst_startup.moc"
