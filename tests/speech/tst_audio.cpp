/*
 * Checks how Audio reads sound files and how its CaptureWriter creates them. Inputs are built by
 * hand as bytes or written through libsndfile, then loaded from memory or from a temporary folder.
 * A refusal has two halves, a null result and a text giving the reason, and the tests look at
 * both. Each test makes its own data, so they do not depend on one another's order. Captures are
 * judged by what is on disk while the writer is still open.
 */
#include "Audio.h"
#include "TestHome.h"

#include <QBuffer>
#include <QtEndian>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sndfile.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace {

QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

// A WAV header and its data, written by hand so that any rate or length can be claimed.
QByteArray wav(int rate, const QByteArray &data)
{
    QByteArray out;
    // WAV numbers are little-endian, low byte first: 8000 is 0x1F40 and goes out as 40 1F 00 00.
    const auto u32 = [&out](quint32 v) { for (int i = 0; i < 4; ++i) out.append(char(v >> (8 * i))); };
    const auto u16 = [&out](quint16 v) { out.append(char(v)); out.append(char(v >> 8)); };
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: a 44-byte header less 8 is 36, plus the
    // data.
    u32(quint32(36 + data.size()));
    out += "WAVEfmt ";
    // A format block of 16 bytes: PCM, one channel, the rate, bytes per second, 2 bytes per frame,
    // 16 bits per sample. The bytes per second must follow the rate, hence rate * 2.
    u32(16); u16(1); u16(1); u32(quint32(rate)); u32(quint32(rate * 2)); u16(2); u16(16);
    out += "data";
    u32(quint32(data.size()));
    return out + data;
}

} // namespace

class TstAudio : public QObject
{
    Q_OBJECT
private slots:
    void refusedWithAReason_data();
    void refusedWithAReason();
    void longestFileAllowed();
    void pipesAndFoldersAreRefusedAtOnce();
    void fileOfAnyRateReachesTheLine();
    void refusalTextsStayTheirOwnAcrossThreads();
    void captureNeverReplacesAFile();
    void captureHeaderIsValidBeforeTheFirstSecond();
};

void TstAudio::refusedWithAReason_data()
{
    // Each row pairs the bytes with a piece of text that the refusal must contain.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");
    // FLAC allows a stream of unknown length: libsndfile then reports the largest count.
    QTest::addRow("flac of unknown length")
        << hex("664c614300000022100010000000df0000df21f4f4f000000000000000200000657e5abc141963b7171f")
        << "sem áudio";
    QTest::addRow("flac claiming 3.5e9 frames")
        << hex("664c614300000022100010000000df0000df21f4f4f0d09dc300000000200000657e5abc141963b7171f")
        << "sem áudio";
    QTest::addRow("wav of no frames")
        << hex("524946462400000057415645666d74201000000001000100401f0000803e0000020010006461746100000000")
        << "sem áudio";
    // 40,000 bytes are 20,000 samples, which at 1 Hz claim over five hours. Brought to 8 kHz they
    // would become 160 million samples, so the rate has to be refused before any conversion.
    QTest::addRow("wav at 1 Hz") << wav(1, QByteArray(40'000, '\x10')) << "1 Hz";
    QTest::addRow("wav at 999 Hz") << wav(999, QByteArray(200, '\x10')) << "999 Hz";
    QTest::addRow("wav at 500 kHz") << wav(500'000, QByteArray(200, '\x10')) << "500000 Hz";
    QTest::addRow("not audio") << QByteArray("isto não é áudio") << "";
    QTest::addRow("nothing") << QByteArray() << "";
}

void TstAudio::refusedWithAReason()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QElapsedTimer clock;
    // Timed because a loader that believed the header could spend long reserving or converting
    // what is not there.
    clock.start();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QString error;
    QVERIFY(!Audio::load(buffer, &error));
    QVERIFY2(!error.isEmpty() && error.contains(reason), qPrintable(error));
    QVERIFY2(clock.elapsed() < 2000, "a header's claims must not be trusted");

    // The same from a file, as a prompt or a play-list item is read.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("som")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Closing flushes the bytes to disk, so that the load by name sees the whole file.
    file.close();
    QVERIFY(!Audio::load(file.fileName(), &error));
    QVERIFY(error.contains(reason));
}

void TstAudio::longestFileAllowed()
{
    // The lowest rate accepted keeps these buffers small, and checks that the limit itself is
    // allowed.
    const int rate = Audio::MinFileRate;
    // Two bytes a sample, so this is exactly MaxFileSeconds long; the next one is a single second
    // longer and must be refused.
    const QByteArray longest = wav(rate, QByteArray(rate * 2 * Audio::MaxFileSeconds, '\x01'));
    const QByteArray tooLong = wav(rate, QByteArray(rate * 2 * (Audio::MaxFileSeconds + 1), '\x01'));
    QByteArray bytes = longest;
    QBuffer a(&bytes);
    a.open(QIODevice::ReadOnly);
    QString error;
    const Audio::SharedSamples samples = Audio::load(a, &error);
    QVERIFY2(samples, qPrintable(error));
    // The length is counted after conversion to the line's rate, and must be exact: nothing lost
    // or added at the end.
    QCOMPARE(qint64(samples->size()), qint64(Audio::Rate) * Audio::MaxFileSeconds);
    bytes = tooLong;
    QBuffer b(&bytes);
    b.open(QIODevice::ReadOnly);
    QVERIFY(!Audio::load(b, &error));
    QVERIFY2(error.contains(QString::number(Audio::MaxFileSeconds)), qPrintable(error));
}

void TstAudio::pipesAndFoldersAreRefusedAtOnce()
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo.wav"));
    // A named pipe that nobody writes to. If load opened it in the ordinary way, the test would
    // hang here rather than fail.
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QString error;
    QVERIFY(!Audio::load(fifo, &error));   // opening it would wait for a writer
    QVERIFY(!error.isEmpty());
    QVERIFY(!Audio::load(dir.path(), &error));
    QVERIFY(!Audio::load(dir.filePath(QStringLiteral("nao-existe.wav")), &error));
    QVERIFY(!error.isEmpty());
}

void TstAudio::fileOfAnyRateReachesTheLine()
{
    // 0.1 s at 44.1 kHz, stereo, becomes 0.1 s at 8 kHz.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cd.wav"));
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    QVERIFY(f);
    // 4410 frames of two channels make 8820 values, all at the same level.
    std::vector<std::int16_t> stereo(4410 * 2, 8000);
    // The count is in frames, not in single values.
    sf_writef_short(f, stereo.data(), 4410);
    // Closing completes the file, and has to come before the load.
    sf_close(f);
    QString error;
    const Audio::SharedSamples s = Audio::load(path, &error);
    QVERIFY2(s, qPrintable(error));
    // 4410 frames at 44,100 Hz last 0.1 s, which is 800 samples at 8 kHz.
    QCOMPARE(s->size(), std::size_t(800));
    // The middle sample is well away from the edges, where a resampler may ripple. Both channels
    // hold 8000, so mixing must average them; adding them would give about 16,000.
    QVERIFY(std::abs((*s)[400] - 8000) < 50);
}

void TstAudio::refusalTextsStayTheirOwnAcrossThreads()
{
    // libsndfile keeps the reason of a failed open in one place for the whole process; a
    // load and a capture failing at once must each report their own.
    QString loadReason, saveReason;
    QByteArray junk("isto não é áudio, e nunca foi");
    {
        // The two expected texts are taken while only one thread is running, so they cannot be
        // mixed up.
        QBuffer b(&junk);
        b.open(QIODevice::ReadOnly);
        Audio::load(b, &loadReason);
        Audio::CaptureWriter w;
        w.open(QStringLiteral("/nao/existe/captura.wav"), &saveReason);
    }
    // The texts must differ, or a swap between the threads would go unnoticed below.
    QVERIFY(!loadReason.isEmpty() && !saveReason.isEmpty() && loadReason != saveReason);
    // Both threads add to this count. It is compared only after the join, which keeps the QtTest
    // checks in the main thread.
    std::atomic<int> wrong{0};
    std::thread saver([&] {
        for (int i = 0; i < 20'000; ++i) {
            QString why;
            Audio::CaptureWriter w;
            w.open(QStringLiteral("/nao/existe/captura.wav"), &why);
            if (why != saveReason)
                ++wrong;
        }
    });
    // Nothing in this loop may return early: destroying a thread that has not been joined ends the
    // process.
    for (int i = 0; i < 20'000; ++i) {
        QBuffer b(&junk);
        b.open(QIODevice::ReadOnly);
        QString why;
        Audio::load(b, &why);
        if (why != loadReason)
            ++wrong;
    }
    saver.join();
    QCOMPARE(wrong.load(), 0);
}

void TstAudio::captureNeverReplacesAFile()
{
    QTemporaryDir dir;
    // Takes the very name the captures will ask for.
    QFile other(dir.filePath(QStringLiteral("porta01-20261222-101010.wav")));
    QVERIFY(other.open(QIODevice::WriteOnly));
    other.write("de outro programa");
    other.close();

    Audio::CaptureWriter first, second;
    QString error;
    QVERIFY(first.create(dir.path(), QStringLiteral("porta01-20261222-101010"), &error));
    // The first capture is still open, and its name must already count as taken: the plain name
    // belongs to the other file and -2 to the first, so this one gets -3.
    QVERIFY(second.create(dir.path(), QStringLiteral("porta01-20261222-101010"), &error));
    QCOMPARE(QFileInfo(first.path()).fileName(), QStringLiteral("porta01-20261222-101010-2.wav"));
    QCOMPARE(QFileInfo(second.path()).fileName(), QStringLiteral("porta01-20261222-101010-3.wav"));
    QVERIFY(other.open(QIODevice::ReadOnly));
    // Finding a free name must not have emptied or rewritten the file that was there.
    QCOMPARE(other.readAll(), QByteArray("de outro programa"));
    // A missing folder is a failure with a reason; it is not created on the way.
    QVERIFY(!first.create(dir.filePath(QStringLiteral("nao/existe")), QStringLiteral("x"), &error));
    QVERIFY(!error.isEmpty());
}

void TstAudio::captureHeaderIsValidBeforeTheFirstSecond()
{
    QTemporaryDir dir;
    Audio::CaptureWriter w;
    QVERIFY(w.create(dir.path(), QStringLiteral("porta01"), nullptr));
    const std::int16_t frame[Audio::FrameSamples] = {};
    w.write(frame, Audio::FrameSamples);   // held until a second is due
    // Opened while the writer is still at work, as another program might do in the middle of a
    // call.
    QFile f(w.path());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray head = f.readAll();
    // Only the header is on disk: the frame just written is still held in memory.
    QCOMPARE(head.size(), 44);
    const auto u32 = [&head](int at) { return qFromLittleEndian<quint32>(head.constData() + at); };
    QCOMPARE(head.left(4), QByteArray("RIFF"));
    QCOMPARE(u32(4), quint32(head.size() - 8));   // what a strict reader checks
    QCOMPARE(head.mid(36, 4), QByteArray("data"));
    // The data length agrees with the file as it stands, with no samples yet, and not with what is
    // waiting to be written.
    QCOMPARE(u32(40), quint32(0));
}

FXO_TEST_GUILESS_MAIN(TstAudio)
#include "tst_audio.moc"
