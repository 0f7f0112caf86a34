/*
 * Checks how readPort turns the text of a port field into a 16-bit number under a given locale. A
 * row holds locale, text, whether a port is expected and which one; the test parses the text and
 * compares the optional result. Together the rows demand a decimal number with optional spaces
 * around it, rounding of halves to the even neighbour, and a range check made after the rounding.
 */
#include "PortNumber.h"
#include "TestHome.h"

#include <QTest>

class TstPortNumber : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
};

void TstPortNumber::parse_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("port");
    QTest::addRow("plain") << "pt_BR" << "1" << true << 1;
    QTest::addRow("spaces around") << "pt_BR" << " 2 " << true << 2;
    // Halves go to the even neighbour: 1,5 and 2,5 both give 2, and 3,5 gives 4. Ordinary rounding
    // would turn 2,5 into 3.
    QTest::addRow("1,5 to even 2") << "pt_BR" << "1,5" << true << 2;
    QTest::addRow("2,5 to even 2") << "pt_BR" << "2,5" << true << 2;
    QTest::addRow("3,5 to even 4") << "pt_BR" << "3,5" << true << 4;
    QTest::addRow("2,6 rounds up") << "pt_BR" << "2,6" << true << 3;
    QTest::addRow("-1,5 to even -2") << "pt_BR" << "-1,5" << true << -2;
    QTest::addRow("1.5 under en_US") << "en_US" << "1.5" << true << 2;
    // In en_US the comma groups thousands, and a group of one digit is malformed. It must not be
    // read as 15.
    QTest::addRow("1,5 under en_US is refused") << "en_US" << "1,5" << false << 0;
    QTest::addRow("thousands group under pt_BR") << "pt_BR" << "1.000" << true << 1000;
    QTest::addRow("zero") << "pt_BR" << "0" << true << 0;
    QTest::addRow("negative") << "pt_BR" << "-3" << true << -3;
    QTest::addRow("upper bound") << "pt_BR" << "32767" << true << 32767;
    QTest::addRow("lower bound") << "pt_BR" << "-32768" << true << -32768;
    QTest::addRow("32767,4 rounds into range") << "pt_BR" << "32767,4" << true << 32767;
    // The half goes to the even 32768, which is out of range, while 32767,4 above comes back to
    // 32767. Checking the range before rounding would get one of them wrong.
    QTest::addRow("32767,5 rounds out of range") << "pt_BR" << "32767,5" << false << 0;
    QTest::addRow("above") << "pt_BR" << "32768" << false << 0;
    QTest::addRow("below") << "pt_BR" << "-32769" << false << 0;
    // A valid double far too large for any integer; the range has to be checked before converting,
    // as the conversion itself would be undefined.
    QTest::addRow("huge") << "pt_BR" << "1e300" << false << 0;
    QTest::addRow("empty") << "pt_BR" << "" << false << 0;
    QTest::addRow("blank") << "pt_BR" << "  " << false << 0;
    QTest::addRow("letters") << "pt_BR" << "abc" << false << 0;
    QTest::addRow("number then letters") << "pt_BR" << "1a" << false << 0;
    // NaN compares false with both bounds, so a check for "too small or too large" alone would let
    // it through.
    QTest::addRow("nan") << "en_US" << "nan" << false << 0;
    QTest::addRow("inf") << "en_US" << "inf" << false << 0;
}

void TstPortNumber::parse()
{
    QFETCH(QString, locale);
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, port);
    const auto got = readPort(text, QLocale(locale));
    QCOMPARE(got.has_value(), valid);
    // The value is read only for valid rows; dereferencing an empty optional is undefined.
    if (valid)
        QCOMPARE(int(*got), port);
}

FXO_TEST_GUILESS_MAIN(TstPortNumber)
#include "tst_portnumber.moc"
