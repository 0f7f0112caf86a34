#include "TextEditorLauncher.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

class TstEditor : public QObject
{
    Q_OBJECT
private slots:
    void pathIsOneArgumentAndNoShell();
    void noEditorAtAll();
};

void TstEditor::pathIsOneArgumentAndNoShell()
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("args.txt"));
    const QString editor = dir.filePath(QStringLiteral("editor"));
    QFile script(editor);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '%1'\n").arg(out).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // A folder whose name would change a shell command line.
    const QString path = dir.filePath(QStringLiteral("pasta com espaço; touch x $(id)/Leiame.txt"));
    QVERIFY(TextEditorLauncher(editor).open(path));
    QTRY_VERIFY(QFileInfo(out).size() > 0);
    QFile args(out);
    QVERIFY(args.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(args.readAll()), QStringLiteral("1\n") + path + QLatin1Char('\n'));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("x"))));
}

void TstEditor::noEditorAtAll()
{
    TextEditorLauncher launcher(QStringLiteral("/nao/existe/editor"));
    QCOMPARE(launcher.candidates().first(), QStringLiteral("/nao/existe/editor"));
    qputenv("PATH", "/nao/existe");
    QVERIFY(!launcher.open(QStringLiteral("/tmp/Leiame.txt")));
}

QTEST_GUILESS_MAIN(TstEditor)
#include "tst_editor.moc"
