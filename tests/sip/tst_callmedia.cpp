// A call's media as its far end sees it: the packets a test writes out one by one reach a
// call's sockets, and what the call makes of them (the keys, the audio it plays, what it
// refuses and why, what it says when it ends) is read back.
#include "CallMedia.h"
#include "LibreProcess.h"
#include "RtpPacket.h"
#include "TestHome.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include <cmath>
#include <memory>

namespace {

const LibreProcess g_libre;

constexpr int kFrame = 160;

// A μ-law frame: silence, or a tone loud enough to tell apart from it.
QByteArray ulawFrame(bool loud)
{
    QByteArray out;
    for (int i = 0; i < kFrame; ++i)
        out.append(loud ? char(g711_pcm2ulaw(std::int16_t(12000 * std::sin(2 * M_PI * 1000 * i / 8000.0))))
                        : char(0xff));
    return out;
}

// The far end of one call: its RTP and RTCP sockets, its offer, and the call's media.
struct FarEnd {
    QUdpSocket rtp, rtcp;
    std::unique_ptr<CallMedia> media;
    std::string keys;
    quint16 mediaPort = 0;
    srtp *tx = nullptr;

    explicit FarEnd(const QByteArray &srtpKey = {})
    {
        for (int tries = 0; tries < 50; ++tries) {
            rtp.close();
            rtcp.close();
            rtp.bind(QHostAddress::LocalHost, 0);
            if (rtp.localPort() % 2 == 0 && rtcp.bind(QHostAddress::LocalHost, rtp.localPort() + 1))
                break;
        }
        CallMedia::Options o;
        o.minPort = 42000;
        o.maxPort = 42999;
        if (!srtpKey.isEmpty()) {
            o.encryption = CallMedia::Options::Encryption::Optional;
            o.secureSignalling = true;
            srtp_alloc(&tx, SRTP_AES_CM_128_HMAC_SHA1_80, reinterpret_cast<const std::uint8_t *>(srtpKey.constData()),
                       std::size_t(srtpKey.size()), 0);
        }
        sa local{};
        sa_set_str(&local, "127.0.0.1", 0);
        media = CallMedia::create(local, o, [this](char key, KeySource) { keys.push_back(key); });
        offer(srtpKey);
        QString why;
        if (media->open(&why))
            mediaPort = quint16(media->localText().section(QLatin1Char(':'), -1).toInt());
    }
    ~FarEnd()
    {
        media.reset();
        mem_deref(tx);
    }
    // An offer (again: a re-INVITE's) of PCMU and telephone-event from this end's port.
    bool offer(const QByteArray &srtpKey = {})
    {
        QByteArray sdp = "v=0\r\no=ua 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio "
            + QByteArray::number(rtp.localPort()) + (srtpKey.isEmpty() ? " RTP/AVP" : " RTP/SAVP")
            + " 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";
        if (!srtpKey.isEmpty())
            sdp += "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + srtpKey.toBase64() + "\r\n";
        mbuf *mb = mbuf_alloc(std::size_t(sdp.size()));
        mbuf_write_mem(mb, reinterpret_cast<const std::uint8_t *>(sdp.constData()), std::size_t(sdp.size()));
        mb->pos = 0;
        QString why;
        const bool agreed = media->takeOffer(mb, &why) == CallMedia::Verdict::Agreed;
        mem_deref(mb);
        return agreed;
    }
    QByteArray protect(QByteArray p) const
    {
        if (!tx)
            return p;
        p.resize(p.size() + 16);
        mbuf mb{};
        mb.buf = reinterpret_cast<std::uint8_t *>(p.data());
        mb.size = std::size_t(p.size());
        mb.end = std::size_t(p.size() - 16);
        srtp_encrypt(tx, &mb);
        p.resize(qsizetype(mb.end));
        return p;
    }
    void send(const QByteArray &datagram) { rtp.writeDatagram(datagram, QHostAddress::LocalHost, mediaPort); }
    // One 20 ms beat of the call: what it plays of what came, and how loud.
    int beat(std::int16_t *heard = nullptr)
    {
        std::int16_t out[kFrame] = {}, in[kFrame] = {};
        media->send(out, kFrame, CallMedia::nowNs());
        media->receive(in, kFrame, CallMedia::nowNs());
        int peak = 0;
        for (std::int16_t s : in)
            peak = std::max(peak, std::abs(int(s)));
        if (heard)
            std::copy(in, in + kFrame, heard);
        return peak;
    }
};

// "K5s:ssrc:seq:ts" an RFC 4733 start of key 5, "K5e:..." its end; "A1:ssrc:seq:ts" a
// loud frame of audio, "A0:..." silence; "O" a new offer; "B" a beat.
struct Step {
    char kind;
    char key = 0;
    bool flag = false;
    quint32 ssrc = 0, ts = 0;
    quint16 seq = 0;
};
QList<Step> script(const QString &text)
{
    QList<Step> steps;
    for (const QString &t : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        Step s{t[0].toLatin1()};
        const QStringList f = t.split(QLatin1Char(':'));
        if (s.kind == 'K') {
            s.key = t[1].toLatin1();
            s.flag = t[2] == QLatin1Char('e');
        } else if (s.kind == 'A') {
            s.flag = t[1] == QLatin1Char('1');
        }
        if (f.size() == 4) {
            s.ssrc = f[1].toUInt(nullptr, 16);
            s.seq = quint16(f[2].toUInt());
            s.ts = f[3].toUInt();
        }
        steps << s;
    }
    return steps;
}

} // namespace

class TstCallMedia : public QObject
{
    Q_OBJECT

private slots:
    void keysFromEventPackets_data();
    void keysFromEventPackets();
    void aNewSourceIsHeard_data();
    void aNewSourceIsHeard();
    void refusedSrtpIsNamed();
    void rtcpByeWhenTheCallEnds();
};

void TstCallMedia::keysFromEventPackets_data()
{
    QTest::addColumn<QString>("packets");
    QTest::addColumn<QString>("keys");
    QTest::addRow("a start and its ends") << "K5s:a:1:160 K5s:a:2:160 K5e:a:3:160 K5e:a:4:160 K5e:a:5:160" << "5";
    QTest::addRow("its ends alone, the starts lost") << "K5e:a:3:160 K5e:a:4:160 K5e:a:5:160" << "5";
    QTest::addRow("its starts alone, the ends lost") << "K5s:a:1:160 K5s:a:2:160" << "5";
    QTest::addRow("the same key twice") << "K5s:a:1:160 K5e:a:2:160 K5s:a:3:960 K5e:a:4:960" << "55";
    QTest::addRow("a key, then one of which only the ends came")
        << "K5s:a:1:160 K5e:a:2:160 K5e:a:3:160 K9e:a:4:960 K9e:a:5:960 K9e:a:6:960" << "59";
    QTest::addRow("a key whose ends were lost, then one whose starts were")
        << "K5s:a:1:160 K9e:a:4:960 K9e:a:5:960" << "59";
}

void TstCallMedia::keysFromEventPackets()
{
    QFETCH(QString, packets);
    QFETCH(QString, keys);
    FarEnd far;
    QVERIFY(far.mediaPort);
    for (const Step &s : script(packets)) {
        const char digit[] = "0123456789*#ABCD";
        QByteArray event(4, '\0');
        event[0] = char(std::strchr(digit, s.key) - digit);
        event[1] = char((s.flag ? 0x80 : 0) | 10);
        event[3] = char(0xa0);
        far.send(rtpPacket(101, s.seq, s.ts, s.ssrc, event, !s.flag));
    }
    far.beat();
    QCOMPARE(QString::fromStdString(far.keys), keys);
}

void TstCallMedia::aNewSourceIsHeard_data()
{
    // Half a second of silence from one source, then a loud one from another: heard when
    // it is that call's, with a new offer or after a run in sequence, not from a few
    // packets of another SSRC thrown in.
    QTest::addColumn<bool>("newOffer");
    QTest::addColumn<QList<int>>("sequence");   // the new source's sequence numbers
    QTest::addColumn<bool>("heard");
    QList<int> run, burst, scattered;
    for (int i = 0; i < 40; ++i)
        run << 7 + i;
    burst = run.mid(0, CallMedia::SourceSwitchRun - 1);
    for (int i = 0; i < 40; ++i)
        scattered << 7 + 3 * i;
    QTest::addRow("a new offer, its timestamps behind the old") << true << run << true;
    QTest::addRow("no offer: a run in sequence, as a PBX switching sources") << false << run << true;
    QTest::addRow("no offer: a burst shorter than the run") << false << burst << false;
    QTest::addRow("no offer: packets out of sequence") << false << scattered << false;
}

void TstCallMedia::aNewSourceIsHeard()
{
    QFETCH(bool, newOffer);
    QFETCH(QList<int>, sequence);
    QFETCH(bool, heard);
    FarEnd far;
    QVERIFY(far.mediaPort);
    for (int i = 0; i < 25; ++i) {
        far.send(rtpPacket(0, quint16(1000 + i), quint32(5'000'000 + kFrame * i), 0xaaaa, ulawFrame(false)));
        far.beat();
    }
    if (newOffer)
        QVERIFY(far.offer());
    int loudest = 0;
    for (int i = 0; i < sequence.size(); ++i) {
        // The new source's clock starts far behind the old one's.
        far.send(rtpPacket(0, quint16(sequence[i]), quint32(800 + kFrame * i), 0xbbbb, ulawFrame(true)));
        loudest = std::max(loudest, far.beat());
    }
    for (int i = 0; i < 5; ++i)
        loudest = std::max(loudest, far.beat());
    QVERIFY2(heard == (loudest > 4000),
             qPrintable(QStringLiteral("loudest sample %1; %2").arg(loudest).arg(far.media->summary())));
}

void TstCallMedia::refusedSrtpIsNamed()
{
    const QByteArray key(30, '\x5a');
    FarEnd far(key);
    QVERIFY(far.mediaPort);
    QVERIFY(far.media->encrypted());
    const QByteArray first = far.protect(rtpPacket(0, 1, 160, 0xcafe, ulawFrame(true)));
    far.send(first);
    far.send(first);   // heard on the way and sent again
    QByteArray forged = far.protect(rtpPacket(0, 2, 320, 0xcafe, ulawFrame(true)));
    forged[20] = char(forged[20] ^ 0x01);
    far.send(forged);
    far.send(rtpPacket(0, 3, 480, 0xcafe, {}).left(14));   // no room for the tag
    far.beat();
    const QString summary = far.media->summary();
    QVERIFY2(summary.contains(
                 QStringLiteral("SRTP e SRTCP: repetidos 1, curtos demais 1, sem autenticação 1, fora da sequência 0")),
             qPrintable(summary));
}

void TstCallMedia::rtcpByeWhenTheCallEnds()
{
    FarEnd far;
    QVERIFY(far.mediaPort);
    for (int i = 0; i < 5; ++i)
        far.beat();
    far.media->close();
    // The last datagram on the RTCP port is a compound packet that ends with a BYE of the
    // call's own source (RFC 3550 6.6).
    QByteArray last;
    QTRY_VERIFY(far.rtcp.hasPendingDatagrams());
    while (far.rtcp.hasPendingDatagrams())
        last = far.rtcp.receiveDatagram().data();
    QList<int> types;
    for (qsizetype at = 0; at + 4 <= last.size();) {
        types << int(quint8(last[at + 1]));
        at += 4 * (qsizetype((quint8(last[at + 2]) << 8) | quint8(last[at + 3])) + 1);
    }
    QVERIFY2(types.size() >= 3 && types.last() == 203 && (types.first() == 200 || types.first() == 201),
             qPrintable(QStringLiteral("RTCP types %1").arg(QString::number(types.value(0)))));
}

FXO_TEST_GUILESS_MAIN(TstCallMedia)
#include "tst_callmedia.moc"
