#include "BoardSettings.h"
#include "TestHome.h"

#include <QRandomGenerator>
#include <QTest>

class TstBoardSettings : public QObject
{
    Q_OBJECT

    static std::optional<BoardSettings> parse(const QByteArray &text, QString *error)
    {
        return BoardSettings::parse(text, QStringLiteral("/placa"), {QStringLiteral("local"), QStringLiteral("sip")},
                                    error);
    }

private slots:
    void read_data();
    void read();
    void randomBytesLoadOrAreRefused();
};

void TstBoardSettings::read_data()
{
    // What the file says, then either the settings read ("ports backend monitor monitor_port
    // capture") or the words the refusal must hold (the line and the key).
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("refusal");
    const QString defaults = QStringLiteral("4 local false 1 default");
    QTest::addRow("empty file") << QByteArray() << defaults << "";
    QTest::addRow("comments only") << QByteArray("; a\n# b\n\n") << defaults << "";
    QTest::addRow("every key") << QByteArray("[board]\nports=8\n[lines]\nbackend=sip\n[audio]\ncapture_folder=cap\n"
                                             "monitor=true\nmonitor_port=8\n")
                               << "8 sip true 8 /placa/cap" << "";
    QTest::addRow("names in any case, spaces around") << QByteArray("[Board]\n  PORTS = 16  \n") << "16 local false 1 default" << "";
    QTest::addRow("CR LF") << QByteArray("[board]\r\nports=8\r\n") << "8 local false 1 default" << "";
    QTest::addRow("old Mac line ends") << QByteArray("[board]\rports=8\r") << "8 local false 1 default" << "";
    QTest::addRow("byte order mark") << QByteArray("\xef\xbb\xbf[board]\nports=2\n") << "2 local false 1 default" << "";
    QTest::addRow("absolute capture folder") << QByteArray("[audio]\ncapture_folder=/tmp/c\n") << "4 local false 1 /tmp/c" << "";

    QTest::addRow("unknown key") << QByteArray("[board]\nport=8\n") << "" << "linha 2: chave desconhecida \"port\" em [board]";
    QTest::addRow("unknown section") << QByteArray("[bord]\nports=8\n") << "" << "linha 1: seção desconhecida [bord]";
    QTest::addRow("yes is not a boolean") << QByteArray("[audio]\nmonitor=yes\n") << "" << "linha 2, [audio] monitor: \"yes\"";
    QTest::addRow("talvez is not a boolean") << QByteArray("[audio]\nmonitor=talvez\n") << "" << "[audio] monitor";
    QTest::addRow("ports not a number") << QByteArray("[board]\nports=muitas\n") << "" << "linha 2, [board] ports: \"muitas\"";
    QTest::addRow("a ';' after a value is the value's")
        << QByteArray("[board]\nports=8 ; oito\n") << "" << "linha 2, [board] ports: \"8 ; oito\" não é um número";
    QTest::addRow("ports 0") << QByteArray("[board]\nports=0\n") << "" << "[board] ports";
    QTest::addRow("ports 1025") << QByteArray("[board]\nports=1025\n") << "" << "[board] ports";
    QTest::addRow("unknown backend") << QByteArray("\n[lines]\nbackend=isdn\n") << "" << "linha 3, [lines] backend: \"isdn\"";
    QTest::addRow("monitor port beyond the board")
        << QByteArray("[board]\nports=2\n[audio]\nmonitor_port=3\n") << "" << "linha 4, [audio] monitor_port";
    QTest::addRow("key twice") << QByteArray("[board]\nports=2\nports=3\n") << "" << "linha 3: [board] ports repetida (já na linha 2)";
    QTest::addRow("key outside a section") << QByteArray("ports=2\n") << "" << "linha 1: chave \"ports\" fora de uma seção";
    QTest::addRow("not an entry") << QByteArray("[board]\nports\n") << "" << "linha 2";
    QTest::addRow("unclosed section") << QByteArray("[board\n") << "" << "linha 1";
    QTest::addRow("a zero byte") << QByteArray("[board]\nports=8\0\n", 17) << "" << "não é um arquivo de texto";
    QTest::addRow("not UTF-8") << QByteArray("[board]\nports=\xff\xfe\n") << "" << "não é um arquivo de texto";
}

void TstBoardSettings::read()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, settings);
    QFETCH(QString, refusal);
    QString error;
    const auto s = parse(ini, &error);
    if (!refusal.isEmpty()) {
        QVERIFY2(!s, "accepted what it should refuse");
        QVERIFY2(error.contains(refusal), qPrintable(error));
        return;
    }
    QVERIFY2(s, qPrintable(error));
    const QString capture = s->captureFolder == BoardSettings::defaultCaptureFolder() ? QStringLiteral("default")
                                                                                       : s->captureFolder;
    QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5")
                 .arg(s->ports)
                 .arg(s->lineBackend, s->monitor ? QStringLiteral("true") : QStringLiteral("false"))
                 .arg(s->monitorPort)
                 .arg(capture),
             settings);
}

void TstBoardSettings::randomBytesLoadOrAreRefused()
{
    QRandomGenerator random(2026);
    for (int i = 0; i < 2000; ++i) {
        QByteArray bytes(300, '\0');
        for (char &c : bytes)
            c = static_cast<char>(random.bounded(256));
        QString error;
        QVERIFY(!parse(bytes, &error));
        QVERIFY(!error.isEmpty());
    }
}

FXO_TEST_GUILESS_MAIN(TstBoardSettings)
#include "tst_boardsettings.moc"
