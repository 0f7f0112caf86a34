/*
 * Starts real child processes to check how TextEditorLauncher picks an editor, hands it a file and
 * reports failure. The working editors are small shell scripts written into a temporary folder.
 * Two kinds of failure are kept apart: an editor that cannot be started makes open() return false
 * and fill in why, while one that starts and then ends with an error is reported later through the
 * callback.
 */
#include "TestHome.h"
#include "TextEditorLauncher.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

class TstEditor : public QObject
{
    Q_OBJECT

    // An editor that is a shell script doing what the test needs.
    static QString script(const QTemporaryDir &dir, const char *name, const QString &body)
    {
        const QString path = dir.filePath(QLatin1String(name));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QStringLiteral("#!/bin/sh\n%1\n").arg(body).toUtf8());
        // Closed before it is run, because Linux refuses to execute a file that is still open for
        // writing.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

private slots:
    void pathIsOneArgumentAndNoShell();
    void chosenEditorThatDoesNotExistIsNamed();
    void noEditorAtAll();
    void editorFailingAtOnceIsReported_data();
    void editorFailingAtOnceIsReported();
};

void TstEditor::pathIsOneArgumentAndNoShell()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("args.txt"));
    // Writes the argument count and then the first argument, so a path split at its blanks would
    // show a count above 1.
    const QString editor = script(dir, "editor", QStringLiteral("printf '%s\\n' \"$#\" \"$1\" > '%1'").arg(out));
    // A folder whose name would change a shell command line.
    const QString path = dir.filePath(QStringLiteral("pasta com espaço; touch x $(id)/Leiame.txt"));
    QString why;
    QVERIFY(TextEditorLauncher(editor).open(path, {}, &why));
    // open() does not wait for the script, so the output is polled. The size is tested and not
    // mere existence, because the shell creates the file empty before printf fills it.
    QTRY_VERIFY(QFileInfo(out).size() > 0);
    QFile args(out);
    QVERIFY(args.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(args.readAll()), QStringLiteral("1\n") + path + QLatin1Char('\n'));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("x"))));
}

void TstEditor::chosenEditorThatDoesNotExistIsNamed()
{
    TextEditorLauncher launcher(QStringLiteral("editor-que-nao-existe"));
    QCOMPARE(launcher.candidates(), QStringList({"editor-que-nao-existe"}));   // no silent fallback
    QString why;
    QVERIFY(!launcher.open(QStringLiteral("/tmp/Leiame.txt"), {}, &why));
    QCOMPARE(why, QStringLiteral("o editor \"editor-que-nao-existe\" não foi encontrado"));
}

void TstEditor::noEditorAtAll()
{
    // PATH belongs to the whole process, so it is kept here and put back at the end; the later
    // "sleep 2" script needs it to find sleep.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "/nao/existe");
    TextEditorLauncher launcher;
    QString why;
    QVERIFY(!launcher.open(QStringLiteral("/tmp/Leiame.txt"), {}, &why));
    QCOMPARE(why, QStringLiteral("nenhum editor de texto pôde ser iniciado"));
    qputenv("PATH", path);
}

void TstEditor::editorFailingAtOnceIsReported_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("reported");   // empty: nothing
    QTest::addRow("opener with no viewer") << "exit 3" << "terminou com erro (código 3)";
    // An opener may hand the file to another program and end at once, so a quick exit with 0 must
    // not count as a failure.
    QTest::addRow("opens and returns") << "exit 0" << "";
    QTest::addRow("stays open") << "sleep 2" << "";
}

void TstEditor::editorFailingAtOnceIsReported()
{
    QFETCH(QString, body);
    QFETCH(QString, reported);
    QTemporaryDir dir;
    const QString editor = script(dir, "abre", body);
    TextEditorLauncher launcher(editor);
    QStringList failures;
    QString why;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(launcher.open(dir.filePath(QStringLiteral("Leiame.txt")), [&](const QString &w) { failures << w; }, &why));
    // In the "sleep 2" row an open() that waited for the editor would take about 2000 ms and break
    // this limit.
    QVERIFY2(clock.elapsed() < 1000, "the editor is not waited for");
    if (reported.isEmpty()) {
        // "exit 0" ends well within 600 ms, and a start that failed is told at once; "sleep 2"
        // is still running then.
        QTest::qWait(600);
        QVERIFY(failures.isEmpty());
    } else {
        // QTRY_COMPARE keeps the event loop running while it waits, so the report can arrive after
        // open() has returned.
        QTRY_COMPARE(failures.size(), 1);
        QVERIFY2(failures.first().contains(reported) && failures.first().contains(editor),
                 qPrintable(failures.first()));
    }
}

FXO_TEST_GUILESS_MAIN(TstEditor)
#include "tst_editor.moc"
