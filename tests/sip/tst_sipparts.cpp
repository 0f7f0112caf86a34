// The SIP lines' pure parts: their settings, who may call, the keys of a SIP INFO, and the
// figures of a received RTP stream.
#include "DtmfInfo.h"
#include "RtpStats.h"
#include "SipSettings.h"
#include "TestHome.h"

#include <QTest>

class TstSipParts : public QObject
{
    Q_OBJECT
private slots:
    void settings_data();
    void settings();
    void whoMayCall_data();
    void whoMayCall();
    void infoKeys_data();
    void infoKeys();
    void rtpFigures();
    void rtpLossAcrossTheSequenceWrap();
};

void TstSipParts::settings_data()
{
    QTest::addColumn<QString>("lines");   // key=value;key=value
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("read");    // "listen min-max timeout rings", or the refusal's words
    QTest::addRow("defaults") << "" << true << "127.0.0.1:5060 20000-29999 30 0";
    QTest::addRow("any port, IPv6") << "listen=[::1]:0" << true << "[::1]:0 20000-29999 30 0";
    QTest::addRow("every key")
        << "listen=0.0.0.0:5070;rtp_ports=40000-40100;rtp_timeout=0;max_rings=3;allow=10.0.0.0/8" << true
        << "0.0.0.0:5070 40000-40100 0 3";
    QTest::addRow("no port") << "listen=127.0.0.1" << false << "linha 1, [sip] listen: \"127.0.0.1\"";
    QTest::addRow("a name, not an address") << "listen=localhost:5060" << false << "[sip] listen";
    QTest::addRow("port too big") << "listen=127.0.0.1:70000" << false << "[sip] listen";
    QTest::addRow("RTP range reversed") << "rtp_ports=3000-2000" << false << "[sip] rtp_ports";
    QTest::addRow("RTP below 1024") << "rtp_ports=80-90" << false << "[sip] rtp_ports";
    QTest::addRow("timeout not a number") << "rtp_timeout=nunca" << false << "[sip] rtp_timeout";
    QTest::addRow("rings negative") << "max_rings=-1" << false << "[sip] max_rings";
    QTest::addRow("not a network") << "allow=127.0.0.1, rede" << false << "\"rede\"";
    QTest::addRow("unknown key") << "lisen=127.0.0.1:5060" << false << "linha 1: chave desconhecida \"lisen\" em [sip]";
}

void TstSipParts::settings()
{
    QFETCH(QString, lines);
    QFETCH(bool, ok);
    QFETCH(QString, read);
    QList<LineSetting> section;
    int line = 0;
    for (const QString &kv : lines.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        section << LineSetting{kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1), ++line};
    QString error;
    const auto s = SipSettings::parse(section, &error);
    if (!ok) {
        QVERIFY2(!s, "accepted what it should refuse");
        QVERIFY2(error.contains(read), qPrintable(error));
        return;
    }
    QVERIFY2(s, qPrintable(error));
    QCOMPARE(QStringLiteral("%1 %2-%3 %4 %5")
                 .arg(s->listenText())
                 .arg(s->rtpPortMin)
                 .arg(s->rtpPortMax)
                 .arg(s->rtpTimeoutSeconds)
                 .arg(s->maxRings),
             read);
}

void TstSipParts::whoMayCall_data()
{
    QTest::addColumn<QString>("allow");
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("allowed");
    QTest::addRow("loopback by default") << "" << "127.0.0.1" << true;
    QTest::addRow("all of 127/8") << "" << "127.9.9.9" << true;
    QTest::addRow("IPv6 loopback by default") << "" << "::1" << true;
    QTest::addRow("IPv4 loopback mapped into IPv6") << "" << "::ffff:127.0.0.1" << true;
    QTest::addRow("not another machine by default") << "" << "192.168.0.10" << false;
    QTest::addRow("a network given") << "192.168.0.0/24" << "192.168.0.10" << true;
    QTest::addRow("outside it") << "192.168.0.0/24" << "192.168.1.10" << false;
    QTest::addRow("the list replaces loopback") << "10.0.0.0/8" << "127.0.0.1" << false;
    QTest::addRow("one address") << "10.1.2.3, ::1" << "10.1.2.3" << true;
    QTest::addRow("an IPv6 network") << "fd00::/8" << "fd12::5" << true;
}

void TstSipParts::whoMayCall()
{
    QFETCH(QString, allow);
    QFETCH(QString, from);
    QFETCH(bool, allowed);
    QList<LineSetting> section;
    if (!allow.isEmpty())
        section << LineSetting{QStringLiteral("allow"), allow, 1};
    const auto s = SipSettings::parse(section, nullptr);
    QVERIFY(s);
    QCOMPARE(s->allows(QHostAddress(from)), allowed);
}

void TstSipParts::infoKeys_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("key");   // empty: none
    QTest::addRow("dtmf-relay") << "application/dtmf-relay" << QByteArray("Signal=5\r\nDuration=160\r\n") << "5";
    QTest::addRow("dtmf-relay hash") << "application/dtmf-relay" << QByteArray("Signal=#\r\nDuration=100\r\n") << "#";
    QTest::addRow("dtmf-relay by event number") << "application/dtmf-relay" << QByteArray("Signal=11\r\n") << "#";
    QTest::addRow("spaces and case") << "Application/DTMF-Relay; charset=x" << QByteArray("signal = a\r\n") << "A";
    QTest::addRow("dtmf") << "application/dtmf" << QByteArray("7") << "7";
    QTest::addRow("dtmf star by number") << "application/dtmf" << QByteArray("10\r\n") << "*";
    QTest::addRow("not a key") << "application/dtmf-relay" << QByteArray("Signal=X\r\n") << "";
    QTest::addRow("event 16") << "application/dtmf" << QByteArray("16") << "";
    QTest::addRow("no signal line") << "application/dtmf-relay" << QByteArray("Duration=160\r\n") << "";
    QTest::addRow("another type") << "text/plain" << QByteArray("5") << "";
}

void TstSipParts::infoKeys()
{
    QFETCH(QString, type);
    QFETCH(QByteArray, body);
    QFETCH(QString, key);
    const auto got = dtmfFromInfo(type, body);
    QCOMPARE(got ? QString(QLatin1Char(*got)) : QString(), key);
}

void TstSipParts::rtpFigures()
{
    // 100 packets 20 ms apart, but every tenth 5 ms late; the 50th never arrives.
    RtpStats s;
    std::int64_t at = 1'000'000'000;
    for (int i = 0; i < 100; ++i) {
        const std::int64_t late = i % 10 == 5 ? 5'000'000 : 0;
        if (i != 50)
            s.received(std::uint16_t(1000 + i), std::uint32_t(160 * i), at + late);
        at += 20'000'000;
    }
    QCOMPARE(s.packets(), 99);
    QCOMPARE(s.expected(), 100);
    QCOMPARE(s.lost(), 1);
    QVERIFY2(std::abs(s.intervalMeanMs() - 20.0) < 0.3, qPrintable(QString::number(s.intervalMeanMs())));
    QVERIFY2(std::abs(s.intervalStdDevMs() - 3.04) < 0.05, qPrintable(QString::number(s.intervalStdDevMs())));
    QCOMPARE(s.intervalPercentileMs(0.5), 20.1);   // the 0.1 ms step at and above 20.0
    QVERIFY(s.intervalPercentileMs(0.99) >= 25.0);
    // RFC 3550: a 5 ms (40-tick) step moves the estimate by 1/16 of the difference.
    QVERIFY(s.jitterMs() > 0.1 && s.jitterMs() < 5.0);
    RtpStats steady;
    for (int i = 0; i < 50; ++i)
        steady.received(std::uint16_t(i), std::uint32_t(160 * i), std::int64_t(i) * 20'000'000);
    QCOMPARE(steady.jitterMs(), 0.0);
    QCOMPARE(steady.intervalStdDevMs(), 0.0);
}

void TstSipParts::rtpLossAcrossTheSequenceWrap()
{
    RtpStats s;
    for (int i = 0; i < 20; ++i) {
        if (i != 7 && i != 8)
            s.received(std::uint16_t(65530 + i), std::uint32_t(160 * i), std::int64_t(i) * 20'000'000);
    }
    QCOMPARE(s.expected(), 20);
    QCOMPARE(s.lost(), 2);
    s.received(65531, 0, 21 * 20'000'000);   // a late duplicate does not lower the count
    QCOMPARE(s.expected(), 20);
    QCOMPARE(s.lost(), 1);
}

FXO_TEST_GUILESS_MAIN(TstSipParts)
#include "tst_sipparts.moc"
