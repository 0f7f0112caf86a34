// The program itself, started as a user would: with no desktop it says what it needs and
// stops, but still answers --help and --version; started through bin/'s link it finds its
// own folder, where its read-me lies.
#include "RecordingEditor.h"
#include "TestHome.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TstStartup : public QObject
{
    Q_OBJECT

    // Started through bin/'s link, with no desktop unless offscreen.
    static QProcess *start(QProcess &p, const QStringList &args, bool offscreen = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        if (offscreen)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(FXO_BIN_DIR "/fxo-console"), args);
        return &p;
    }

private slots:
    void withoutADesktopItSaysWhatItNeeds();
    void helpAndVersionNeedNoDesktop();
    void throughTheLinkItFindsItsFolder();
    void clicksOnlyItsOwnButtons();
};

void TstStartup::withoutADesktopItSaysWhatItNeeds()
{
    QProcess p;
    start(p, {});
    QVERIFY(p.waitForFinished(10'000));
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("precisa de uma sessão gráfica")) && err.contains(QStringLiteral("QT_QPA_PLATFORM=offscreen")),
             qPrintable(err));
    QCOMPARE(err.count(QLatin1Char('\n')), 1);   // one line
}

void TstStartup::helpAndVersionNeedNoDesktop()
{
    QProcess version;
    start(version, {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(10'000));
    QCOMPARE(version.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(version.readAllStandardOutput()).trimmed(), QStringLiteral("fxo-console " FXO_VERSION));
    QProcess help;
    start(help, {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(10'000));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(QString::fromUtf8(help.readAllStandardOutput()).contains(QStringLiteral("--biblioteca")));
}

void TstStartup::throughTheLinkItFindsItsFolder()
{
    QVERIFY(QFileInfo(QStringLiteral(FXO_BIN_DIR "/fxo-console")).isSymLink());
    QTemporaryDir dir;
    RecordingEditor editor;
    QVERIFY(editor.create(dir.path()));

    QProcess p;
    start(p, {QStringLiteral("--editor"), editor.program(), QStringLiteral("--clicar"), QStringLiteral("cmdLeiaMe,200")},
          true);
    QVERIFY(p.waitForFinished(20'000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(editor.opened(), QStringLiteral(FXO_APP_DIR "/Leiame.txt"));
}

void TstStartup::clicksOnlyItsOwnButtons()
{
    QProcess p;
    start(p, {QStringLiteral("--clicar"), QStringLiteral("cmdIniciaParlorKit,cmdNada")}, true);
    QVERIFY(p.waitForFinished(20'000));
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(QStringLiteral("\"cmdNada\" não é um botão da janela")));
}

FXO_TEST_GUILESS_MAIN(TstStartup)
#include "tst_startup.moc"
