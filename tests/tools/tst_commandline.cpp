// Every program's command line as a user meets it: a usage error worded one way, in
// Portuguese, on stderr with status 2; --help in Portuguese, Qt's parts included.
#include "TestHome.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

// Starts five programs without a display and checks that they treat a bad command line, --help and
// --version alike. usageErrors_data() crosses the programs with five mistakes, which gives 25
// rows, and usageErrors() asks of each the same frame of message. helpInPortuguese() looks for the
// translated headings and option lines, and for leftovers in English. Both tests go through run(),
// which hands back status, stdout and stderr together in a Run.
class TstCommandLine : public QObject
{
    Q_OBJECT

    struct Run {
        // Stays -1 when the program did not finish in time. No test expects -1, so a hang shows up
        // as a wrong status.
        int status = -1;
        QString out;
        QString err;
    };

    // The program from the build's bin/, with no desktop: the console answers without one.
    static Run run(const QString &program, const QStringList &args)
    {
        QProcess p;
        // A copy of the test's own environment: the removals below reach the child alone.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(FXO_BIN_DIR "/") + program, args);
        // On a timeout the default Run goes back, and the QProcess destructor kills the child on
        // the way out.
        if (!p.waitForFinished(10'000))
            return {};
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

private slots:
    void usageErrors_data();
    void usageErrors();
    void helpInPortuguese_data();
    void helpInPortuguese();
};

void TstCommandLine::usageErrors_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("why");
    // Each program is paired with an option that it knows and that needs a value, for the "missing
    // value" row.
    const struct {
        const char *program;
        const char *withValue;   // an option that takes a value
    } programs[] = {{"fxo-console", "--biblioteca"},
                    {"softboard-say", "--format"},
                    {"softboard-call", "--to"},
                    {"softboard-serve", "--biblioteca"},
                    {"softboard-prompts", "--level"}};
    for (const auto &p : programs) {
        const QString program = QLatin1String(p.program);
        const QString option = QLatin1String(p.withValue);
        QTest::addRow("%s, unknown option", p.program)
            << program << QStringList{"--frob"} << "opção desconhecida: --frob";
        QTest::addRow("%s, unknown short option", p.program)
            << program << QStringList{"-q"} << "opção desconhecida: -q";
        // Both unknown options must be named in one message, in the plural and in the order given,
        // rather than the first one alone.
        QTest::addRow("%s, two unknown options", p.program)
            << program << QStringList{"--frob", "--nada"} << "opções desconhecidas: --frob, --nada";
        // The option is the last argument, so nothing is left to be its value: "--format" alone
        // must give "falta o valor de --format".
        QTest::addRow("%s, missing value", p.program)
            << program << QStringList{option} << "falta o valor de " + option;
        QTest::addRow("%s, value for --help", p.program)
            << program << QStringList{"--help=sim"} << "--help não leva valor";
    }
}

void TstCommandLine::usageErrors()
{
    QFETCH(QString, program);
    QFETCH(QStringList, args);
    QFETCH(QString, why);
    const Run r = run(program, args);
    QCOMPARE(r.status, 2);
    // The whole of stderr is compared, newline included, so a second line or a repeated message
    // fails. For softboard-say with --frob it is "softboard-say: opção desconhecida: --frob (veja
    // --help)".
    QCOMPARE(r.err, QStringLiteral("%1: %2 (veja --help)\n").arg(program, why));
    QCOMPARE(r.out, QString());
}

void TstCommandLine::helpInPortuguese_data()
{
    QTest::addColumn<QString>("program");
    for (const char *p : {"fxo-console", "softboard-say", "softboard-call", "softboard-serve", "softboard-prompts"})
        QTest::addRow("%s", p) << QString::fromLatin1(p);
}

void TstCommandLine::helpInPortuguese()
{
    QFETCH(QString, program);
    const Run r = run(program, {QStringLiteral("--help")});
    QCOMPARE(r.status, 0);
    // The usage line shows the program by the full path it was started with, while the error
    // messages use the bare name.
    QVERIFY2(r.out.startsWith(QStringLiteral("Uso: %1/%2 [opções]").arg(QStringLiteral(FXO_BIN_DIR), program)),
             qPrintable(r.out));
    QVERIFY2(r.out.contains(QStringLiteral("\nOpções:\n")), qPrintable(r.out));
    // The " +" accepts any width of padding, so a longer option elsewhere may shift the column of
    // descriptions without breaking the match.
    static const QRegularExpression helpLine(QStringLiteral("\n  -h, --help +Mostra esta ajuda.\n"));
    static const QRegularExpression versionLine(QStringLiteral("\n  -v, --version +Mostra a versão.\n"));
    QVERIFY2(r.out.contains(helpLine), qPrintable(r.out));
    QVERIFY2(r.out.contains(versionLine), qPrintable(r.out));
    // Qt's own words, in English unless told.
    for (const char *english : {"Usage", "Options", "Arguments", "Displays", "options]", "help-all"})
        QVERIFY2(!r.out.contains(QLatin1String(english)), english);
    const Run version = run(program, {QStringLiteral("--version")});
    QCOMPARE(version.status, 0);
    QCOMPARE(version.out, QStringLiteral("%1 " FXO_VERSION "\n").arg(program));
}

FXO_TEST_GUILESS_MAIN(TstCommandLine)
#include "tst_commandline.moc"
