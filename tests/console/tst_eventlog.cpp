/*
 * Checks the log box: how lines are formatted, where they are added and how the text for a return
 * code is fetched. The two line builders are static and take the time as an argument, so their
 * results can be compared exactly; the remaining tests write into a real QPlainTextEdit. An
 * EventLog writes to the box it was given and keeps a text buffer that lives on between
 * MostraRetorno calls, which returnTextBuffer follows through four calls.
 */
#include "EventLog.h"
#include "RecordingControl.h"
#include "TestHome.h"

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>

class TstEventLog : public QObject
{
    Q_OBJECT
private slots:
    void gravaLogLines_data();
    void gravaLogLines();
    void mostraRetornoLines_data();
    void mostraRetornoLines();
    void timestampHasSecondsAndNoZone();
    void appendsAtTheEndWithItsOwnLineBreak();
    void caretFollowsTheNewestLine();
    void returnTextBuffer();
    void clear();
};

void TstEventLog::gravaLogLines_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("line");
    // A port above 0 is put in front of the text; 0 and negative ports add nothing.
    QTest::addRow("port 1") << 1 << "Atendeu com sucesso" << "<14:05:09>(Port 1) Atendeu com sucesso";
    QTest::addRow("port 0") << 0 << "ATENÇÃO: O Driver não está inicializado"
                            << "<14:05:09>ATENÇÃO: O Driver não está inicializado";
    QTest::addRow("negative port") << -4 << "Ring..." << "<14:05:09>Ring...";
    QTest::addRow("empty text") << 0 << "" << "<14:05:09>";
    // The space after the port mark stays even when no text follows.
    QTest::addRow("empty text, port") << 32767 << "" << "<14:05:09>(Port 32767) ";
}

void TstEventLog::gravaLogLines()
{
    QFETCH(int, port);
    QFETCH(QString, text);
    QTEST(EventLog::gravaLogLine(QStringLiteral("14:05:09"), static_cast<std::int16_t>(port), text), "line");
}

void TstEventLog::mostraRetornoLines_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("line");
    QTest::addRow("port 0") << 0 << "<14:05:09> - StartParlorKit - ok";
    QTest::addRow("negative") << -1 << "<14:05:09> - StartParlorKit - ok";
    // MostraRetorno lines use the word Porta and dashes, where GravaLog lines say Port. The two
    // formats are separate and both are fixed here.
    QTest::addRow("port 3") << 3 << "<14:05:09> - (Porta 3) - StartParlorKit - ok";
}

void TstEventLog::mostraRetornoLines()
{
    QFETCH(int, port);
    QTEST(EventLog::mostraRetornoLine(QStringLiteral("14:05:09"), static_cast<std::int16_t>(port),
                                       QStringLiteral("StartParlorKit - "), QStringLiteral("ok")),
          "line");
}

void TstEventLog::timestampHasSecondsAndNoZone()
{
    for (const char *name : {"pt_BR", "en_US", "C"}) {
        // The timestamp follows the default locale, so each round changes it for the whole
        // process.
        QLocale::setDefault(QLocale(QLatin1String(name)));
        const QString ts = EventLog::timestamp();
        // Both clock styles pass, 14:05:09 as well as 2:05:09 PM, but seconds must be there, and
        // nothing such as a time zone may follow.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{1,2}:\\d{2}:\\d{2}( [AP]M)?$")).match(ts).hasMatch(),
                 qPrintable(ts));
    }
}

void TstEventLog::appendsAtTheEndWithItsOwnLineBreak()
{
    QPlainTextEdit box;
    EventLog log(box);
    log.GravaLog(1, QStringLiteral("a"));
    log.GravaLog(0, QStringLiteral("b"));
    const QStringList lines = box.toPlainText().split(QLatin1Char('\n'));
    // Each line ends with its own line break, so two lines split into three parts, the last of
    // them empty.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].endsWith(QLatin1String(">(Port 1) a")));
    QVERIFY(lines[1].endsWith(QLatin1String(">b")));
    QCOMPARE(lines[2], QString());

    // Text the operator typed without a final line break: the next line continues after it.
    box.setPlainText(QStringLiteral("nota do operador"));
    log.GravaLog(0, QStringLiteral("c"));
    // The log adds no break in front of a line. It goes to the very end of the box, even in the
    // middle of a row, and what the operator typed is kept.
    QVERIFY(box.toPlainText().startsWith(QLatin1String("nota do operador<")));
    QVERIFY(box.toPlainText().endsWith(QLatin1String(">c\n")));
}

void TstEventLog::caretFollowsTheNewestLine()
{
    QPlainTextEdit box;
    EventLog log(box);
    box.setPlainText(QStringLiteral("x\ny\n"));
    // Putting the caret at the start shows that the next line is still added at the end and that
    // the caret is brought there.
    box.moveCursor(QTextCursor::Start);
    log.GravaLog(0, QStringLiteral("z"));
    // characterCount includes the closing paragraph mark that every document has, so the last
    // caret position is one less. "x\ny\n" holds 4 characters, counts as 5 and ends at position 4.
    QCOMPARE(box.textCursor().position(), box.document()->characterCount() - 1);
    log.GravaLog(0, QStringLiteral("w"));
    QCOMPARE(box.textCursor().position(), box.document()->characterCount() - 1);

    // The newest line is in view once the loop has turned.
    box.resize(200, 80);
    box.show();
    for (int i = 0; i < 200; ++i)
        log.GravaLog(0, QStringLiteral("linha %1").arg(i));
    // Scrolling may happen only after events have been handled, so the comparison is retried while
    // the event loop runs.
    QTRY_COMPARE(box.verticalScrollBar()->value(), box.verticalScrollBar()->maximum());
    // Guards the check above: if the 200 lines fitted into the box, both values would be 0 and
    // would match without any scrolling.
    QVERIFY(box.verticalScrollBar()->maximum() > 0);
}

void TstEventLog::returnTextBuffer()
{
    QPlainTextEdit box;
    EventLog log(box);
    RecordingControl control;

    // First call, nothing written: the all-zero buffer gives an empty text.
    log.MostraRetorno(control, 0, 4, QStringLiteral("T - "));
    // 256 bytes without a zero byte: all 256 shown.
    control.returnTextBytes = QByteArray(256, 'x');
    // The text ends at the 256th byte when the control leaves no zero byte in the buffer.
    log.MostraRetorno(control, 0, 4, QStringLiteral("T - "));
    // A shorter text over it: up to its zero byte only.
    control.returnTextBytes = QByteArray("curto\0", 6);
    log.MostraRetorno(control, 2, 4, QStringLiteral("T - "));
    // Nothing written: the previous text is shown again.
    control.returnTextBytes.reset();
    // The buffer is not cleared before a call. The text of code 4 therefore appears again for code
    // 5 when the control writes nothing.
    log.MostraRetorno(control, 0, 5, QStringLiteral("T - "));

    QStringList lines = box.toPlainText().split(QLatin1Char('\n'));
    // Four lines, plus the empty part after the last line break.
    QCOMPARE(lines.size(), 5);
    // Removes the leading <time>, which differs from run to run.
    for (QString &line : lines)
        line.remove(QRegularExpression(QStringLiteral("^<[^>]*>")));
    QCOMPARE(lines[0], QStringLiteral(" - T - "));
    QCOMPARE(lines[1], QStringLiteral(" - T - ") + QString(256, QLatin1Char('x')));
    QCOMPARE(lines[2], QStringLiteral(" - (Porta 2) - T - curto"));
    QCOMPARE(lines[3], QStringLiteral(" - T - curto"));
    // The control is asked again on each call, with the code and not the port, even when the code
    // is the same as before.
    QCOMPARE(control.named(QStringLiteral("GetReturnText")),
             QStringList({"GetReturnText(4)", "GetReturnText(4)", "GetReturnText(4)", "GetReturnText(5)"}));
}

void TstEventLog::clear()
{
    QPlainTextEdit box;
    EventLog log(box);
    // Clearing is tried on an empty box and again on a filled one; both must end empty.
    log.clear();
    QCOMPARE(box.toPlainText(), QString());
    log.GravaLog(0, QStringLiteral("a"));
    log.clear();
    QCOMPARE(box.toPlainText(), QString());
}

FXO_TEST_MAIN(TstEventLog)
#include "tst_eventlog.moc"
