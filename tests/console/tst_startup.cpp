// The program itself, started as a user would: with no desktop it says what it needs and
// stops, but still answers --help and --version.
#include <QProcess>
#include <QTest>

class TstStartup : public QObject
{
    Q_OBJECT

    static QProcess *start(QProcess &p, const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(FXO_BIN_DIR "/fxo-console"), args);
        return &p;
    }

private slots:
    void withoutADesktopItSaysWhatItNeeds();
    void helpAndVersionNeedNoDesktop();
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

QTEST_GUILESS_MAIN(TstStartup)
#include "tst_startup.moc"
