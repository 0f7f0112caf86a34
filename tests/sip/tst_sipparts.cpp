// The SIP lines' pure parts: their settings, who may call, the keys of a SIP INFO, the
// figures of a received RTP stream, its jitter buffer, RTCP reports, and the log's rate limit.
#include "DtmfInfo.h"
#include "JitterBuffer.h"
#include "LibreInsides.h"
#include "LibreLoop.h"
#include "LibreProcess.h"
#include "RateLimit.h"
#include "Rtcp.h"
#include "RtpStats.h"
#include "SipSettings.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTest>

#include <atomic>

#include <sys/stat.h>

// Checks the SIP lines' settings, address rules, key parsing, stream figures, jitter buffer, RTCP
// reports and log limiter by calling them directly with fixed inputs and made-up clock values, so
// those results do not depend on real time or a network. Qt Test runs initTestCase first, which
// fills the shared folder the settings rows name files in, and runs each table-driven test once
// per row of its _data function. The last test differs: it runs a real libre stack in a loop and
// connects to it over TCP on loopback.
class TstSipParts : public QObject
{
    Q_OBJECT
    QTemporaryDir m_files;   // the files the settings name
private slots:
    void initTestCase();
    void settings_data();
    void settings();
    void whoMayCall_data();
    void whoMayCall();
    void infoKeys_data();
    void infoKeys();
    void rtpFigures();
    void rtpLossAcrossTheSequenceWrap();
    void rtpFiguresGoOnAcrossANewSource();
    void jitterBuffer_data();
    void jitterBuffer();
    void rtcpReportReadBack();
    void rateLimit();
    void libreInsides();
};

void TstSipParts::initTestCase()
{
    // The modes decide the outcome in settings_data: the same password text is accepted at 0600
    // and refused at 0644, while a certificate, which is public, may be 0644 beside a key at 0600.
    for (const auto &[name, mode] : {std::pair{"senha-600", 0600}, std::pair{"senha-644", 0644},
                                     std::pair{"cert.pem", 0644}, std::pair{"key.pem", 0600}}) {
        QFile f(m_files.filePath(QLatin1String(name)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("segredo\n");
        f.close();
        // The mode is set explicitly after writing, because the mode a new file gets depends on
        // the umask of whoever runs the test.
        QVERIFY(::chmod(QFile::encodeName(f.fileName()).constData(), mode_t(mode)) == 0);
    }
    // A link, its own owner's, to another file only its owner reads: the link is no secret file.
    QVERIFY(QFile::link(m_files.filePath(QStringLiteral("key.pem")), m_files.filePath(QStringLiteral("senha-link"))));
    // A folder where a file is expected, for the "pasta" row. The name "nenhum", used by the
    // missing-file row, is deliberately not created here.
    QVERIFY(QDir(m_files.path()).mkdir(QStringLiteral("pasta")));
}

void TstSipParts::settings_data()
{
    QTest::addColumn<QString>("lines");   // key=value;key=value
    QTest::addColumn<bool>("ok");
    // In a refused row this text need only be part of the error, so a row can pin the whole
    // message or just the key it must name.
    QTest::addColumn<QString>("read");    // "listen min-max timeout rings", or the refusal's words
    QTest::addRow("defaults") << "" << true << "127.0.0.1:5060 (UDP) 20000-29999 30 0";
    QTest::addRow("any port, IPv6") << "listen=[::1]:0" << true << "[::1]:0 (UDP) 20000-29999 30 0";
    // The compared text has no place for allow, so this row shows only that the key parses along
    // with the others; whoMayCall tests what it does.
    QTest::addRow("every key")
        << "listen=0.0.0.0:5070;rtp_ports=40000-40100;rtp_timeout=0;max_rings=3;allow=10.0.0.0/8" << true
        << "0.0.0.0:5070 (UDP) 40000-40100 0 3";
    QTest::addRow("transports") << "listen=udp:0.0.0.0:5060, tcp:0.0.0.0:5060" << true
                                << "0.0.0.0:5060 (UDP), 0.0.0.0:5060 (TCP) 20000-29999 30 0";
    // File names in the rows are relative: settings() hands the parser the test folder along with
    // each setting.
    QTest::addRow("TLS with the board's certificate")
        << "listen=tls:127.0.0.1:5061;tls_certificate=cert.pem;tls_key=key.pem" << true
        << "127.0.0.1:5061 (TLS) 20000-29999 30 0";
    QTest::addRow("TLS without a certificate")
        << "listen=tls:127.0.0.1:5061" << false << "faltam tls_certificate e tls_key";
    QTest::addRow("a transport the lines lack") << "listen=sctp:127.0.0.1:5060" << false << "[sip] listen";
    QTest::addRow("a password file only its owner reads") << "registrar=sip:pbx.exemplo.com.br;password_file=senha-600"
                                                          << true << "127.0.0.1:5060 (UDP) 20000-29999 30 0";
    QTest::addRow("a password file others read") << "password_file=senha-644" << false << "chmod 600";
    // The link points to key.pem, whose mode is 0600, so a check that followed the link would find
    // nothing to object to. The refusal has to come from looking at the link itself.
    QTest::addRow("a password file that is a link") << "password_file=senha-link" << false << "link simbólico";
    QTest::addRow("a caller password file that is a link")
        << "caller_password_file=senha-link" << false << "link simbólico";
    QTest::addRow("a password file that is a folder") << "password_file=pasta" << false << "não é um arquivo";
    QTest::addRow("a password file that is missing") << "password_file=nenhum" << false << "não pôde ser lido";
    // senha-600 is accepted on its own in a row above, so what is refused here is giving both keys
    // at once.
    QTest::addRow("password and its file both") << "password=x;password_file=senha-600" << false << "um só";
    QTest::addRow("a registrar that is no SIP URI") << "registrar=pbx.exemplo.com.br" << false << "não é um URI SIP";
    QTest::addRow("media encryption") << "media_encryption=sometimes" << false << "none, optional nem required";
    QTest::addRow("no port") << "listen=127.0.0.1" << false << "linha 1, [sip] listen: \"127.0.0.1\"";
    QTest::addRow("a name, not an address") << "listen=localhost:5060" << false << "[sip] listen";
    QTest::addRow("port too big")
        << "listen=127.0.0.1:70000" << false
        << "linha 1, [sip] listen: \"127.0.0.1:70000\" não é [udp:|tcp:|tls:]endereço:porta";
    // With several items the message quotes the whole value and then the item at fault; with one
    // item, as in the row above, it quotes the value once. The allow rows below hold the same pair
    // of forms.
    QTest::addRow("the second address of two")
        << "listen=udp:127.0.0.1:5060, tcp:127.0.0.1:70000" << false
        << "listen: \"udp:127.0.0.1:5060, tcp:127.0.0.1:70000\" tem \"tcp:127.0.0.1:70000\", que não é "
           "[udp:|tcp:|tls:]endereço:porta";
    QTest::addRow("RTP range reversed") << "rtp_ports=3000-2000" << false << "[sip] rtp_ports";
    QTest::addRow("RTP below 1024") << "rtp_ports=80-90" << false << "[sip] rtp_ports";
    QTest::addRow("timeout not a number") << "rtp_timeout=nunca" << false << "[sip] rtp_timeout";
    QTest::addRow("rings negative") << "max_rings=-1" << false << "[sip] max_rings";
    QTest::addRow("not a network") << "allow=127.0.0.1, rede" << false
                                   << "allow: \"127.0.0.1, rede\" tem \"rede\", que não é endereço nem rede";
    QTest::addRow("the one item not a network") << "allow=rede" << false
                                                << "allow: \"rede\" não é endereço nem rede";
    // SHA-256 alone is a known algorithm, so one unknown item is enough to refuse the whole list.
    QTest::addRow("a digest algorithm the lines lack")
        << "caller_digest=SHA-256, SHA-1" << false << "os algoritmos são SHA-256 e MD5";
    QTest::addRow("a lockout too long") << "caller_auth_lockout=100000" << false << "[sip] caller_auth_lockout";
    QTest::addRow("unknown key") << "lisen=127.0.0.1:5060" << false << "linha 1: chave desconhecida \"lisen\" em [sip]";
}

void TstSipParts::settings()
{
    QFETCH(QString, lines);
    QFETCH(bool, ok);
    QFETCH(QString, read);
    QList<LineSetting> section;
    int line = 0;
    // The value is everything after the first '=', so it may hold a further '=' itself. Lines are
    // numbered from 1 in the order given, which is why the one-setting rows expect "linha 1". An
    // empty string yields no settings, and so the defaults.
    for (const QString &kv : lines.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        section << LineSetting{kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1), ++line,
                               m_files.path()};
    QString error;
    const auto s = SipSettings::parse(section, &error);
    // A refusal must leave no result and must give its reason; the return keeps the code below
    // from reading settings that do not exist.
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
    // A socket open to both IPv4 and IPv6 reports an IPv4 peer in this mapped form, so it has to
    // match the IPv4 rule.
    QTest::addRow("IPv4 loopback mapped into IPv6") << "" << "::ffff:127.0.0.1" << true;
    QTest::addRow("not another machine by default") << "" << "192.168.0.10" << false;
    QTest::addRow("a network given") << "192.168.0.0/24" << "192.168.0.10" << true;
    // A /24 compares the first three octets: 192.168.1 against 192.168.0 differs in the third.
    QTest::addRow("outside it") << "192.168.0.0/24" << "192.168.1.10" << false;
    QTest::addRow("the list replaces loopback") << "10.0.0.0/8" << "127.0.0.1" << false;
    QTest::addRow("one address") << "10.1.2.3, ::1" << "10.1.2.3" << true;
    // Only the first 8 bits count, so fd12::5 matches on its leading fd.
    QTest::addRow("an IPv6 network") << "fd00::/8" << "fd12::5" << true;
}

void TstSipParts::whoMayCall()
{
    QFETCH(QString, allow);
    QFETCH(QString, from);
    QFETCH(bool, allowed);
    QList<LineSetting> section;
    // An empty column means the key is absent, which is what brings in the loopback default; a
    // setting with an empty value would be another case.
    if (!allow.isEmpty())
        section << LineSetting{QStringLiteral("allow"), allow, 1, {}};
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
    // Telephone event numbers run from 0 to 9 for the digits, then 10 for *, 11 for # and 12 to 15
    // for A to D, so 11 reads as #.
    QTest::addRow("dtmf-relay by event number") << "application/dtmf-relay" << QByteArray("Signal=11\r\n") << "#";
    // One row for four tolerances: the type in any case, a parameter after it, spaces around '=',
    // and a lower-case key that comes back as "A".
    QTest::addRow("spaces and case") << "Application/DTMF-Relay; charset=x" << QByteArray("signal = a\r\n") << "A";
    QTest::addRow("dtmf") << "application/dtmf" << QByteArray("7") << "7";
    QTest::addRow("dtmf star by number") << "application/dtmf" << QByteArray("10\r\n") << "*";
    QTest::addRow("not a key") << "application/dtmf-relay" << QByteArray("Signal=X\r\n") << "";
    // 16 is the first number past D, the last key, so it must give none rather than be cut to "1"
    // or "6".
    QTest::addRow("event 16") << "application/dtmf" << QByteArray("16") << "";
    QTest::addRow("no signal line") << "application/dtmf-relay" << QByteArray("Duration=160\r\n") << "";
    // The same kind of body is a key under application/dtmf, so it is the type that rules it out
    // here.
    QTest::addRow("another type") << "text/plain" << QByteArray("5") << "";
}

void TstSipParts::infoKeys()
{
    QFETCH(QString, type);
    QFETCH(QByteArray, body);
    QFETCH(QString, key);
    const auto got = dtmfFromInfo(type, body);
    // No key becomes an empty string, the form the rows use for none.
    QCOMPARE(got ? QString(QLatin1Char(*got)) : QString(), key);
}

void TstSipParts::rtpFigures()
{
    // 100 packets 20 ms apart, but every tenth 5 ms late; the 50th never arrives.
    RtpStats s;
    std::int64_t at = 1'000'000'000;
    for (int i = 0; i < 100; ++i) {
        const std::int64_t late = i % 10 == 5 ? 5'000'000 : 0;
        // The missing packet still takes its sequence number, its timestamp and its 20 ms, since i
        // and the clock move on regardless. The gap from 49 to 51 is thus one interval of 40 ms
        // whose timestamps also differ by two packets, so the loss by itself adds no jitter.
        if (i != 50)
            s.received(std::uint16_t(1000 + i), std::uint32_t(160 * i), at + late);
        at += 20'000'000;
    }
    QCOMPARE(s.packets(), 99);
    QCOMPARE(s.expected(), 100);
    QCOMPARE(s.lost(), 1);
    // The 99 arrivals make 98 intervals over 1980 ms, a mean of 20.2: ten of 25 ms into the late
    // packets, ten of 15 ms after them, one of 40 ms over the loss and 77 of 20 ms.
    QVERIFY2(std::abs(s.intervalMeanMs() - 20.0) < 0.3, qPrintable(QString::number(s.intervalMeanMs())));
    // The squares of those intervals sum to 40900, which gives a deviation of about 3.02 when
    // divided by 98 or 3.04 when divided by 97; the tolerance admits both.
    QVERIFY2(std::abs(s.intervalStdDevMs() - 3.04) < 0.05, qPrintable(QString::number(s.intervalStdDevMs())));
    QCOMPARE(s.intervalPercentileMs(0.5), 20.1);   // the 0.1 ms step at and above 20.0
    // Sorted, the 15 and 20 ms intervals fill the first 87 of 98 places, so the 99th percentile
    // falls among the 25 ms ones or on the 40 ms one.
    QVERIFY(s.intervalPercentileMs(0.99) >= 25.0);
    // RFC 3550: a 5 ms (40-tick) step moves the estimate by 1/16 of the difference.
    QVERIFY(s.jitterMs() > 0.1 && s.jitterMs() < 5.0);
    // Arrivals and timestamps advance in step, 20 ms for 160 ticks, so every difference is zero
    // and the figures must be zero too, with no rounding left over.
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
        // The numbers start at 65530 and wrap to 0 at i = 6, so the two left out are 1 and 2, just
        // past the wrap. The highest is 13, or 65549 extended, and 65549 - 65530 + 1 = 20
        // expected.
        if (i != 7 && i != 8)
            s.received(std::uint16_t(65530 + i), std::uint32_t(160 * i), std::int64_t(i) * 20'000'000);
    }
    QCOMPARE(s.expected(), 20);
    QCOMPARE(s.lost(), 2);
    s.received(65531, 0, 21 * 20'000'000);   // a late duplicate does not lower the count
    QCOMPARE(s.expected(), 20);
    // Lost is expected less received, as in RFC 3550, so the duplicate counts as a packet
    // received: 20 - 19 = 1.
    QCOMPARE(s.lost(), 1);
}

void TstSipParts::rtpFiguresGoOnAcrossANewSource()
{
    // A caller that resumes a call with a new SSRC starts its numbers afresh: none is lost.
    RtpStats s;
    std::int64_t t = 0;
    for (int i = 0; i < 100; ++i, t += 20'000'000)
        s.received(std::uint16_t(40000 + i), std::uint32_t(160 * i), t);
    // This must come before the first packet of the new source. Otherwise the timestamp's jump
    // from 15840 back to 999 would count as about 15000 ticks of jitter; a sixteenth of that is
    // some 117 ms, and after 49 more packets about 5 ms would remain, over the limit checked
    // below.
    s.newSource();
    for (int i = 0; i < 50; ++i, t += 20'000'000)
        s.received(std::uint16_t(7 + i), std::uint32_t(999 + 160 * i), t);
    QCOMPARE(s.packets(), 150);
    QCOMPARE(s.expected(), 150);
    QCOMPARE(s.lost(), 0);
    QVERIFY(s.jitterMs() < 1.0);
}

void TstSipParts::jitterBuffer_data()
{
    // Packet k is 160 samples of the value k + 1 at timestamp 160 k; "Pk" puts it, "R" reads a
    // frame. The reads give each frame's first sample: the packet it came from, or "-" for
    // silence. The buffer plays depth samples behind the newest packet: 60 ms (3 frames) by
    // default.
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("reads");
    QTest::addColumn<int>("late");
    QTest::addRow("in order") << 480 << "P0 P1 P2 P3 R R R R R R R" << "- - - 0 1 2 3" << 0;
    // The third packet's turn passes in silence; packet 3 is not pulled forward, so later sound
    // keeps its time.
    QTest::addRow("a packet lost is silence of its length") << 480 << "P0 P1 P3 P4 R R R R R R R R"
                                                            << "- - - 0 1 - 3 4" << 0;
    QTest::addRow("reordered packets find their place") << 480 << "P0 P2 P1 P3 R R R R R R R" << "- - - 0 1 2 3" << 0;
    // Reads before any packet do not use up the delay: the three silent frames are counted from
    // the arrival of P0.
    QTest::addRow("nothing before the first packet") << 480 << "R R P0 R R R R" << "- - - - - 0" << 0;
    // Packet 1 was due at the fifth read, which gave silence. When it comes after the sixth it is
    // counted as late and dropped, and does not play out of order.
    QTest::addRow("too late to be played") << 480 << "P0 P2 R R R R R R P1 R" << "- - - 0 - 2 -" << 1;
    // The delay starts afresh at P40, which plays at the 12th read after three silent frames.
    // Keeping to the timing set by P0 would hold it back until the 44th.
    QTest::addRow("a hold: silence, then the stream again") << 480 << "P0 R R R R R R R R P40 R R R R"
                                                            << "- - - 0 - - - - - - - 40" << 0;
    // The deepest setting, 200 ms, with packets that come 180 ms out of order.
    QTest::addRow("200 ms deep") << 1600
                                 << "P0 P9 P1 P2 P3 P4 P5 P6 P7 P8 P10 R R R R R R R R R R R R R R R R R R R R R"
                                 << "- - - - - - - - - - 0 1 2 3 4 5 6 7 8 9 10" << 0;
}

void TstSipParts::jitterBuffer()
{
    QFETCH(int, depth);
    QFETCH(QString, events);
    QFETCH(QString, reads);
    QFETCH(int, late);
    JitterBuffer jitter(depth);
    QStringList got;
    for (const QString &e : events.split(QLatin1Char(' '))) {
        std::int16_t frame[160];
        if (e.startsWith(QLatin1Char('P'))) {
            const int k = e.mid(1).toInt();
            // The value is k + 1 because a sample of 0 is taken as silence below; packet 0 would
            // otherwise look like a gap.
            std::fill(std::begin(frame), std::end(frame), std::int16_t(k + 1));
            jitter.put(std::uint32_t(160 * k), frame, 160);
        } else {
            // The frame is not initialised, so read must write the silence itself when it has
            // nothing to play.
            jitter.read(frame, 160);
            got << (frame[0] ? QString::number(frame[0] - 1) : QStringLiteral("-"));
        }
    }
    QCOMPARE(got.join(QLatin1Char(' ')), reads);
    QCOMPARE(int(jitter.late()), late);
}

void TstSipParts::rtcpReportReadBack()
{
    // What one side reports of the stream it receives is what the other reads of its own.
    Rtcp::Sending sending{0x11111111, 16000, 100, 16000, true};
    // Ten of 200 packets are missing, and the highest sequence number is 199 after one wrap.
    Rtcp::Reception reception;
    reception.ssrc = 0x22222222;
    reception.expected = 200;
    reception.received = 190;
    reception.extendedMax = 65536 + 199;
    reception.jitter = 40;
    Rtcp::Interval interval;
    mbuf *mb = mbuf_alloc(512);
    QCOMPARE(Rtcp::encode(mb, sending, reception, &interval, "fxo-console@127.0.0.1", 0), 0);
    // Encoding leaves the buffer's position at the end of what it wrote, and decoding reads from
    // the position on.
    mb->pos = 0;
    Rtcp::Heard heard;
    // The SSRC given is that of the stream reported on, the same as reception.ssrc, so the decoder
    // can pick out the block about it.
    QVERIFY(Rtcp::decode(mb, 0x22222222, &heard));
    mem_deref(mb);
    QVERIFY(heard.senderReport);
    QCOMPARE(heard.senderSsrc, 0x11111111u);
    QVERIFY(heard.aboutUs);
    QCOMPARE(heard.cumulativeLost, 10);
    // The fraction is in 256ths and cut to a whole number: 2560 / 200 gives 12.
    QCOMPARE(int(heard.fractionLost), 10 * 256 / 200);
    QCOMPARE(heard.jitter, 40u);
    QCOMPARE(heard.rttMs, -1.0);   // no SR heard yet, so no LSR to measure by
    // The next interval counts only what came since.
    reception.expected = 300;
    // Since the first report 100 more were expected and 110 came, as late packets filled the
    // earlier gap. The loss of the interval is then -10, which must be reported as 0 and not wrap
    // round in an unsigned byte. Heard still holds 12 from the first report, so the decoder has to
    // overwrite it.
    reception.received = 300;
    mb = mbuf_alloc(512);
    Rtcp::encode(mb, sending, reception, &interval, "x", 0);
    mb->pos = 0;
    Rtcp::decode(mb, 0x22222222, &heard);
    mem_deref(mb);
    QCOMPARE(int(heard.fractionLost), 0);
}

void TstSipParts::rateLimit()
{
    // Times are in nanoseconds and passed in by the caller, so the ten seconds go by without
    // waiting.
    RateLimit limit(10'000'000'000);
    std::int64_t since = 0;
    QVERIFY(limit.admit(QStringLiteral("a"), 0, &since));
    QCOMPARE(since, 1);
    for (int i = 1; i <= 99; ++i)
        QVERIFY(!limit.admit(QStringLiteral("a"), i * 1'000'000, &since));
    QVERIFY(limit.admit(QStringLiteral("b"), 50'000'000, &since));   // another subject speaks at once
    QVERIFY(limit.admit(QStringLiteral("a"), 10'000'000'001, &since));
    QCOMPARE(since, 100);   // what happened meanwhile, this one included
    std::int64_t flushed = 0;
    // Subject b last spoke at 50 ms, 9.96 s before this, so it is held back. It is the one event
    // the flush then has to hand over, as a has had none since it was admitted.
    limit.admit(QStringLiteral("b"), 10'010'000'000, &since);
    limit.flush([&](const QString &, std::int64_t n) { flushed += n; });
    QCOMPARE(flushed, 1);
}

void TstSipParts::libreInsides()
{
    // What LibreInsides reads of libre's structures, on a stack of its own: if libre's layout
    // is no longer 1.1.0's, a listener cannot be put first, or an accept is not seen.
    static const LibreProcess process;
    // Declared before the loop, so it is destroyed after it: the gate's callbacks hold a pointer
    // to it. The counters are atomic because the callbacks may run on another thread than the
    // checks below.
    struct Seen {
        std::atomic<int> admitted{0}, taken{0}, fd{-1};
        std::atomic<bool> first{false};
        QString why;
        quint16 port = 0;
        ::sip *stack = nullptr;
        sip_lsnr *listener = nullptr;
        LibreInsides::Gate *gate = nullptr;
    } seen;
    LibreLoop loop;
    QString error;
    const bool started = loop.start(
        [&](QString *why) {
            sa local{};
            sa_set_str(&local, "127.0.0.1", 0);
            if (sip_alloc(&seen.stack, nullptr, 16, 16, 16, "test", nullptr, nullptr)
                || sip_transp_add(seen.stack, SIP_TRANSP_TCP, &local))
                return false;
            // Port 0 lets the system choose, so the port really bound is read back from the stack
            // for the client to connect to.
            sa bound{};
            sip_transp_laddr(seen.stack, &bound, SIP_TRANSP_TCP, &local);
            seen.port = sa_port(&bound);
            sip_listen(&seen.listener, seen.stack, true, [](const sip_msg *, void *) { return false; }, nullptr);
            // The result is kept and does not stop the start, so that the listener's place and the
            // gate are checked apart.
            seen.first = LibreInsides::putFirst(seen.listener, why);
            // The gate goes on the transport added last, so it has to follow sip_transp_add with
            // no other transport added between.
            seen.gate = LibreInsides::gateNewest(
                seen.stack, SIP_TRANSP_TCP, 64,
                [](const sa &, int fd, sip_transp, void *arg) {
                    auto *s = static_cast<Seen *>(arg);
                    ++s->admitted;
                    s->fd = fd;
                    return true;
                },
                [](int fd, tcp_conn *c, void *arg) {
                    auto *s = static_cast<Seen *>(arg);
                    // Counts only a connection that exists and has the very descriptor the gate
                    // admitted, which shows that the field read from libre's structure is the
                    // right one.
                    if (c && tcp_conn_fd(c) == fd)
                        ++s->taken;
                },
                &seen, &seen.why);
            return seen.gate != nullptr;
        },
        [&] {
            // The listener goes before the stack because its destructor unlinks it from the
            // stack's list. The gate is released last, once the stack it was set on has been let
            // go.
            mem_deref(seen.listener);
            sip_close(seen.stack, true);
            mem_deref(seen.stack);
            LibreInsides::release(seen.gate);
        },
        &error);
    QVERIFY2(started, qPrintable(error + seen.why));
    QVERIFY2(seen.first, qPrintable(error));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, seen.port);
    QVERIFY(client.waitForConnected(5000));
    // The client counts as connected once the kernel completes the handshake, which can be before
    // the stack accepts, so this has to wait. Admission comes before taking, so the next check
    // needs no wait.
    QTRY_COMPARE(seen.taken.load(), 1);
    QCOMPARE(seen.admitted.load(), 1);
    QVERIFY(seen.fd >= 0);
    loop.stop({}, std::chrono::milliseconds(0));
}

FXO_TEST_GUILESS_MAIN(TstSipParts)
#include "tst_sipparts.moc"
