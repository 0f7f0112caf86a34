/*
 * Checks that text goes into the buffer as Windows-1252 bytes, is cut to fit with a closing zero,
 * and reads back unchanged except for characters that code page lacks.
 */
#include "LibraryTextBuffer.h"
#include "TestHome.h"

#include <QTest>

class TstLibraryTextBuffer : public QObject
{
    Q_OBJECT
private slots:
    void ansiBuffer();
};

void TstLibraryTextBuffer::ansiBuffer()
{
    LibraryTextBuffer buffer;
    QCOMPARE(buffer.text(), QString());
    buffer.write(QStringLiteral("Ação € ok"));
    // In Windows-1252 ç is 0xE7 and € is 0x80.
    QCOMPARE(buffer.bytes()[1], '\xe7');
    QCOMPARE(buffer.bytes()[5], '\x80');
    QCOMPARE(buffer.text(), QStringLiteral("Ação € ok"));
    buffer.write(QString(400, QLatin1Char('z')));   // cut to 255 and a zero byte
    QCOMPARE(buffer.text(), QString(255, QLatin1Char('z')));
    QCOMPARE(buffer.bytes()[255], '\0');
    buffer.write(QStringLiteral("日本"));
    QCOMPARE(buffer.text(), QStringLiteral("??"));
    // Its two UTF-16 units must give one question mark.
    buffer.write(QStringLiteral("a\U0001F600b"));   // one character outside 16 bits
    QCOMPARE(buffer.text(), QStringLiteral("a?b"));
}

FXO_TEST_GUILESS_MAIN(TstLibraryTextBuffer)
#include "tst_librarytextbuffer.moc"
