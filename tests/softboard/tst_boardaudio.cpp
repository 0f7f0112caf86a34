/*
 * Checks what a caller hears from a SoftBoard and what the capture files keep of it, mostly by
 * playing prompts of constant sample values and comparing the capture with the expected run of
 * values. Tests of the whole board use Board, which writes the settings and prompts before the
 * board is started; a play's end comes as an OnPortValue signal, and the capture must be closed
 * before it is compared whole. Other tests drive CaptureSink, PortPlayer and SoundFiles directly.
 * Two disk tests run this program again as a child, which main sends to a function whose printed
 * results the parent reads.
 */
#include "Audio.h"
#include "BoardLog.h"
#include "CaptureSink.h"
#include "LineClock.h"
#include "LocalLines.h"
#include "PortPlayer.h"
#include "PortReports.h"
#include "SoundFiles.h"
#include "ReturnCodes.h"
#include "SoftBoard.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QStandardPaths>
#include <QTest>

#include <sndfile.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// A prompt of constant value, so a capture shows which prompt played where.
Audio::Samples tone(std::int16_t value, std::size_t length) { return Audio::Samples(length, value); }

// Word, then sample value and length in samples. The values all differ, so a wrong order shows,
// and nearly all the lengths are no multiple of a 160-sample frame, so that prompts meet inside a
// frame: "vinte" ends halfway through its third.
const QHash<QString, std::pair<std::int16_t, std::size_t>> kPrompts{
    {"vinte", {100, 400}}, {"e", {200, 90}}, {"um", {300, 250}}, {"sete", {400, 333}},
    {"real", {500, 170}},  {"dois", {600, 160}}, {"reais", {700, 200}},
};

// Sample n of a capture's sound, different all along, so a gap or a repeat shows.
std::int16_t sampleAt(std::int64_t n) { return static_cast<std::int16_t>(n % 20011 - 10005); }
// Five seconds at 8 kHz and 16 bits are 80,000 bytes, twice what the limit below lets a file grow
// to, so the limit is met midway.
constexpr int kFullDiskSeconds = 5;
// Bytes a file may grow to in the full-disk child: the WAV header and two seconds, and part
// of a third.
constexpr rlim_t kFullDiskBytes = 40'000;

// The full-disk child: run under kFullDiskBytes, it writes a capture of kFullDiskSeconds
// through the board's capture thread, its log in folder/board.log, then saves the same
// sound with Audio::save, and prints what the sink counted and what save answered.
int fullDiskChild(const char *folderArg)
{
    const QString folder = QString::fromLocal8Bit(folderArg);
    QString error;
    // The log is set before the sink exists, so that its first warning already goes to the file
    // the parent reads. The exit code 3 tells a log that could not be opened from a failed
    // capture.
    if (!BoardLog::setFile(folder + QStringLiteral("/board.log"), &error)) {
        std::fprintf(stderr, "log: %s\n", qPrintable(error));
        return 3;
    }
    Audio::Samples all(std::size_t(kFullDiskSeconds) * Audio::Rate);
    for (std::size_t n = 0; n < all.size(); ++n)
        all[n] = sampleAt(std::int64_t(n));
    // Declared outside the block because the sink is gone at its end, before Audio::save writes
    // the same sound to a file of its own.
    CaptureSink::Stats stats;
    {
        CaptureSink sink;
        const CaptureSink::Handle file = sink.create(folder, QStringLiteral("porta01-cheio"));
        // 40,000 samples are exactly 250 frames, so the last write does not read past the end of
        // the sound. A length that is no multiple of a frame would.
        for (std::size_t at = 0; at < all.size(); at += Audio::FrameSamples)
            sink.write(file, all.data() + at, Audio::FrameSamples);
        sink.close(file);
        // The writing is done on the sink's own thread. Only after drain do the counts include
        // everything that was handed over.
        sink.drain();
        stats = sink.stats();
    }
    // This file is under the same size limit and would need 80,000 bytes too, so it is expected to
    // fail and to leave the system's reason in error.
    const bool saved = Audio::save(folder + QStringLiteral("/salvo.wav"), all, &error);
    // The parent reads the first line with a regular expression and the second as the error text,
    // so a change of this format has to be made there too.
    std::printf("shortWrites=%lld stopped=%lld lost=%lld saved=%d\n%s\n", static_cast<long long>(stats.shortWrites),
                static_cast<long long>(stats.stopped), static_cast<long long>(stats.lostSamples), saved ? 1 : 0,
                qPrintable(error));
    return 0;
}

// The full-tmpfs child, in a mount namespace of its own with a small tmpfs on folder: fills
// it, then makes the captures of three calls through the board's capture thread, its log on
// stdout's side (folder/../board.log, outside the tmpfs).
int fullTmpfsChild(const char *folderArg, const char *logArg)
{
    const QString folder = QString::fromLocal8Bit(folderArg);
    QString error;
    if (!BoardLog::setFile(QString::fromLocal8Bit(logArg), &error))
        return 3;
    // The one file the parent expects on the disk; it is left out of the listing at the end by its
    // name.
    QFile filler(folder + QStringLiteral("/enche"));
    if (!filler.open(QIODevice::WriteOnly))
        return 4;
    const QByteArray block(4096, 'x');
    // Without the flush a block could stay in QFile's buffer and count as written. With it, the
    // loop ends at the first block the disk does not take.
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    const Audio::Samples frame(Audio::FrameSamples, 1000);
    CaptureSink sink;
    // Several calls, since the first on a full disk is logged otherwise than those after it: the
    // parent expects one warning and then two lines for the second and third calls.
    for (int call = 1; call <= 3; ++call) {
        const CaptureSink::Handle sent = sink.create(folder, QStringLiteral("porta0%1-cheio").arg(call));
        // The second capture takes its name from the first, with the suffix added, as a call's two
        // files do on the board.
        const CaptureSink::Handle heard = sink.createBeside(sent, QStringLiteral("-recebido"));
        for (int i = 0; i < 20; ++i) {
            sink.write(sent, frame.data(), Audio::FrameSamples);
            sink.write(heard, frame.data(), Audio::FrameSamples);
        }
        sink.close(sent);
        sink.close(heard);
    }
    // Until the capture thread is done, the folder may still hold a file that is about to be
    // removed, and the listing would be wrong.
    sink.drain();
    // What is left on the full disk, but for what filled it.
    for (const QFileInfo &f : QDir(folder).entryInfoList(QDir::Files)) {
        if (f.fileName() != QLatin1String("enche"))
            std::printf("left: %s %lld\n", qPrintable(f.fileName()), static_cast<long long>(f.size()));
    }
    return 0;
}

// A WAV's samples, as the file holds them.
Audio::Samples wavSamples(const QString &path)
{
    // libsndfile wants the format field to be zero when a WAV is opened for reading, hence the
    // braces.
    SF_INFO info{};
    SNDFILE *f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!f)
        return {};
    Audio::Samples out(std::size_t(info.frames));
    // The header says how many samples there should be, the read how many there are, and the
    // result is cut to the latter. A negative count becomes 0. Items are taken for frames, so this
    // is for mono files, as captures are.
    out.resize(std::size_t(std::max<sf_count_t>(sf_read_short(f, out.data(), sf_count_t(out.size())), 0)));
    sf_close(f);
    return out;
}

} // namespace

// Each test makes its own folder and objects, so that files of one are not met by the next. What
// they share is the process and its one message handler.
class TstBoardAudio : public QObject
{
    Q_OBJECT

    struct Board {
        // The order of these three matters: members are destroyed from the last to the first, so
        // the spy goes before the board it listens to, and the folder is removed when the board no
        // longer needs it.
        QTemporaryDir dir;
        SoftBoard board;
        QSignalSpy values{&board, &TelephonyControl::OnPortValue};

        explicit Board(const QByteArray &extra = {})
        {
            QDir(dir.path()).mkpath(QStringLiteral("StockSigs"));
            QFile ini(dir.filePath(QStringLiteral("board.ini")));
            ini.open(QIODevice::WriteOnly);
            // An extra text that begins with [board] brings its own port count and replaces the
            // default section. Other text is appended after capture_folder and so becomes settings
            // of [audio]: "monitor=true" lands there.
            ini.write("[log]\nfile=board.log\n"
                      + (extra.startsWith("[board]") ? "[audio]\ncapture_folder=capturas\n" + extra
                                                     : "[board]\nports=2\n[audio]\ncapture_folder=capturas\n" + extra));
            // Closing writes out what is still buffered, which has to be in the file before the
            // board reads it.
            ini.close();
            for (auto it = kPrompts.begin(); it != kPrompts.end(); ++it)
                Audio::save(stockSigs(it.key() + ".wav"), tone(it->first, it->second), nullptr);
            board.LibraryPath(dir.path());
            board.StockSigsPath(dir.filePath(QStringLiteral("StockSigs")));
        }
        QString stockSigs(const QString &file) const { return dir.filePath(QStringLiteral("StockSigs/") + file); }
        // A failed QCOMPARE leaves only this function, not the test that called it, which goes on
        // with a board that is not answered. settle is in milliseconds.
        void start(std::int32_t settle = 0)
        {
            QCOMPARE(board.StartParlorKit(), 0);
            QCOMPARE(board.AnswerCall(1, settle), 0);
        }
        // True once a play has ended on any port, and true from then on. In a test with several
        // plays it tells only of the first, so the later ones need another sign, such as
        // framesPlayed.
        bool finished() const
        {
            for (const auto &args : values)
                if (args.at(1).value<qint16>() == PortReport::PlayFinished)
                    return true;
            return false;
        }
        // The capture of port 1, empty if it cannot be loaded. It may be read during a call, but
        // is complete only after the call or the board has ended.
        Audio::Samples capture() const
        {
            const Audio::SharedSamples s = Audio::load(board.capturePath(1), nullptr);
            return s ? *s : Audio::Samples();
        }
        // What the board's log holds so far.
        QString log() const
        {
            // Opened anew at each call, so that a test that waits for a line sees what was written
            // since.
            QFile f(dir.filePath(QStringLiteral("board.log")));
            f.open(QIODevice::ReadOnly);
            return QString::fromUtf8(f.readAll());
        }
        // The text the board gives for a return code, which for a refused value also quotes the
        // value.
        QString text(std::int16_t rc)
        {
            LibraryTextBuffer buffer;
            board.GetReturnText(rc, buffer);
            return buffer.text();
        }
    };

    static Audio::Samples concat(std::initializer_list<const char *> words)
    {
        Audio::Samples out;
        for (const char *w : words) {
            // A word that is not in kPrompts gives a length of 0 and adds nothing, so a misspelt
            // word shows only as a capture longer than expected.
            const auto [value, length] = kPrompts.value(QLatin1String(w));
            const Audio::Samples t = tone(value, length);
            out.insert(out.end(), t.begin(), t.end());
        }
        return out;
    }
    // Frames are whole: the last one is padded with silence.
    static Audio::Samples framed(Audio::Samples s)
    {
        // The size is rounded up to whole frames: 740 samples become (740 + 159) / 160 = 5 frames,
        // or 800, with 60 zeros at the end. A size that is already whole, such as 160, stays as it
        // is.
        s.resize((s.size() + Audio::FrameSamples - 1) / Audio::FrameSamples * Audio::FrameSamples, 0);
        return s;
    }

private slots:
    // The log some tests read is the board's own file. Taken here, once the test's own
    // message handler is in place, so that other messages still reach it.
    void initTestCase() { BoardLog::install(); }
    void speechIsItsPromptsInOrder();
    void pauseIsTrailingSilence();
    void settleTimeHoldsSpeechBack();
    void refusals();
    void missingAndUnreadablePrompts();
    void promptAtAnotherRateIsConverted();
    void playListInOrder();
    void playListRefusesBadItems();
    void hangUpAndNewPlayStop();
    void stopKey();
    void captureIsValidWhilePlaying();
    void monitorWithoutASoundDeviceStillCaptures();
    void emptySoundFileAndPromptAreRefused();
    void eachCallHasItsCaptureClosedAtHangUp();
    void twoBoardsStartedInOneSecondKeepBothCaptures();
    void captureThatCannotBeCreatedIsReportedAndThePortPlaysOn();
    void aFullDiskStopsTheCaptureAndTheLogSaysSo();
    void aFullDiskLeavesNoEmptyCapture();
    void aDiskThatFallsBehindStopsTheCaptureAtItsBound();
    void aCallsCapturesLineUpAndStopAtTheirLimit();
    void aSoundFileIsDecodedOnceForEveryPort();
    void aNewPlayDoesNotMoveOtherCallsOffTheBeat();
    void portsOfEveryMediaThreadPlayAndCapture();
};

void TstBoardAudio::speechIsItsPromptsInOrder()
{
    Board b;
    b.start();
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("21"), QStringLiteral("#"), 0), 0);
    // The three prompts last 740 samples, some 92 ms, so right after the call the play is still
    // going on.
    QVERIFY(b.board.isPlaying(1));
    QTRY_VERIFY(b.finished());
    QVERIFY(!b.board.isPlaying(1));
    QVERIFY(QFileInfo(b.board.capturePath(1)).fileName().startsWith(QLatin1String("porta01-")));
    // The folder in board.ini is relative, and is taken from the folder given to LibraryPath, not
    // from where the program was started.
    QCOMPARE(QFileInfo(b.board.capturePath(1)).absolutePath(), QDir(b.dir.filePath("capturas")).absolutePath());
    b.board.EndParlorKit();   // closes the capture
    // 400 + 90 + 250 samples with nothing between them: a gap or a frame padded at the end of each
    // prompt would make the capture longer.
    QCOMPARE(b.capture(), framed(concat({"vinte", "e", "um"})));
}

void TstBoardAudio::pauseIsTrailingSilence()
{
    Board b;
    b.start();
    QCOMPARE(b.board.PlayNumber(1, QStringLiteral("7"), QStringLiteral("#"), 100), 0);
    QTRY_VERIFY(b.finished());
    b.board.EndParlorKit();
    Audio::Samples expected = concat({"sete"});
    // 100 ms of pause are 800 samples after the 333 of "sete". The 1133 samples then fill eight
    // frames, 1280 samples.
    expected.resize(expected.size() + 800, 0);
    QCOMPARE(b.capture(), framed(expected));
}

void TstBoardAudio::settleTimeHoldsSpeechBack()
{
    Board b;
    b.start(200);
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY(b.finished());
    b.board.EndParlorKit();
    const Audio::Samples got = b.capture();
    // With no sound at all this is the length of the capture, which the upper bound below is there
    // to refuse as well.
    const auto firstSound = std::find_if(got.begin(), got.end(), [](std::int16_t v) { return v != 0; }) - got.begin();
    // 200 ms are 1600 samples. The silence may come out shorter, by what passed between the answer
    // and the play, but not by more than half.
    QVERIFY2(firstSound > 800 && firstSound <= 1600, qPrintable(QString::number(firstSound)));
}

void TstBoardAudio::refusals()
{
    Board b;
    // The same valid request is refused for a different reason at each stage, before the start and
    // before the answer, which shows that the state is checked and not only the value.
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1"), QStringLiteral("#"), 0), code(ReturnCode::NotStarted));
    QCOMPARE(b.board.StartParlorKit(), 0);
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1"), QStringLiteral("#"), 0), code(ReturnCode::PortOnHook));
    QCOMPARE(b.board.AnswerCall(1, 0), 0);
    // The default board has two ports, so 3 is the first number past the end.
    QCOMPARE(b.board.PlayCardinal(3, QStringLiteral("1"), QStringLiteral("#"), 0), code(ReturnCode::InvalidPort));
    // The last number is the pause after the speech in milliseconds, which cannot be negative.
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1"), QStringLiteral("#"), -1), code(ReturnCode::InvalidArgument));

    // All five plays are made while this array is built, before a text is read. So the board has
    // to keep a text for each code: the one for "abc" must still be there after the four refusals
    // that follow.
    const struct {
        std::int16_t rc;
        ReturnCode expected;
        const char *text;
    } cases[] = {
        {b.board.PlayCardinal(1, "abc", "#", 0), ReturnCode::InvalidCardinal, "Cardinal inválido: \"abc\""},
        {b.board.PlayCurrency(1, "1,234", "#", 0), ReturnCode::InvalidMoney,
         "Valor monetário inválido: \"1,234\" (mais de duas casas decimais)"},
        {b.board.PlayTime(1, "25:00", "#", 0), ReturnCode::InvalidTime, "Hora inválida: \"25:00\""},
        {b.board.PlayDate(1, "31/02/2024", "d/m/y", "#", 0), ReturnCode::InvalidDate, "Data inválida: \"31/02/2024\""},
        {b.board.PlayNumber(1, "12a", "#", 0), ReturnCode::InvalidNumber, "Número inválido: \"12a\""},
    };
    for (const auto &c : cases) {
        QCOMPARE(c.rc, code(c.expected));
        QCOMPARE(b.text(c.rc), QString::fromUtf8(c.text));
    }
    QVERIFY(!b.board.isPlaying(1));
    // A refusal is complete: not one frame of any of these plays went out.
    QCOMPARE(b.board.framesPlayed(1), 0);
}

void TstBoardAudio::missingAndUnreadablePrompts()
{
    Board b;
    b.start();
    // "três" has no prompt in this set.
    const std::int16_t rc = b.board.PlayCardinal(1, QStringLiteral("23"), QStringLiteral("#"), 0);
    // "vinte" and "e" are there, but a single missing prompt refuses the whole number, so the
    // caller does not hear half of it.
    QCOMPARE(rc, code(ReturnCode::PromptMissing));
    QVERIFY2(b.text(rc).contains(QLatin1String("tres.wav")), qPrintable(b.text(rc)));
    // Now the file exists but holds no sound, which is another code. That it is found at all shows
    // that the earlier refusal was not remembered.
    QFile bad(b.stockSigs(QStringLiteral("tres.wav")));
    bad.open(QIODevice::WriteOnly);
    bad.write("isto não é áudio");
    bad.close();
    const std::int16_t rc2 = b.board.PlayCardinal(1, QStringLiteral("3"), QStringLiteral("#"), 0);
    QCOMPARE(rc2, code(ReturnCode::PromptUnreadable));
    QVERIFY(b.text(rc2).contains(QLatin1String("tres.wav")));
    QVERIFY(!b.board.isPlaying(1));
}

void TstBoardAudio::promptAtAnotherRateIsConverted()
{
    Board b;
    // A 16 kHz stereo recording of 0.1 s replaces "um".
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(QFile::encodeName(b.stockSigs(QStringLiteral("um.wav"))).constData(), SFM_WRITE, &info);
    QVERIFY(f);
    // 1600 frames of two samples each. Both channels hold 8000, so a mix by average keeps the
    // value, while a plain sum would give 16000 and fail below.
    std::vector<std::int16_t> stereo(1600 * 2, 8000);
    // sf_writef_short counts frames, not samples: 1600 here writes all 3200 values.
    sf_writef_short(f, stereo.data(), 1600);
    sf_close(f);
    b.start();
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY(b.finished());
    b.board.EndParlorKit();
    const Audio::Samples got = b.capture();
    QCOMPARE(got.size(), std::size_t(800));   // 0.1 s at 8 kHz, five whole frames
    // Taken from the middle, as a conversion of rate can swing at the edges of a sound. The margin
    // of 50 allows for its rounding.
    QVERIFY(std::abs(got[400] - 8000) < 50);
}

void TstBoardAudio::playListInOrder()
{
    Board b;
    const QString file = b.dir.filePath(QStringLiteral("som.wav"));
    Audio::save(file, tone(900, 123), nullptr);
    b.start();
    // The second argument is the kind of item: 1 is spoken as money, so "1" gives "um real"; 0 is
    // a sound file; 4 is a cardinal number.
    QCOMPARE(b.board.PlayListAdd(1, 1, QStringLiteral("1"), QString(), 0), 0);
    QCOMPARE(b.board.PlayListAdd(1, 0, file, QString(), 0), 0);
    QCOMPARE(b.board.PlayListAdd(1, 4, QStringLiteral("2"), QString(), 0), 0);
    QCOMPARE(b.board.PlayListPlay(1, QString()), 0);
    QTRY_VERIFY(b.finished());
    b.board.EndParlorKit();
    Audio::Samples expected = concat({"um", "real"});
    const Audio::Samples t = tone(900, 123);
    expected.insert(expected.end(), t.begin(), t.end());
    const Audio::Samples dois = concat({"dois"});
    expected.insert(expected.end(), dois.begin(), dois.end());
    // 250 + 170 + 123 + 160 samples are 703, padded once at the very end to 800. Padding between
    // items would show as zeros in the middle.
    QCOMPARE(b.capture(), framed(expected));
}

void TstBoardAudio::playListRefusesBadItems()
{
    Board b;
    b.start();
    QCOMPARE(b.board.PlayListPlay(1, QString()), code(ReturnCode::InvalidArgument));   // empty
    // An item is checked when it is added, not when the list is played, so the program learns at
    // once which one is wrong.
    QCOMPARE(b.board.PlayListAdd(1, 4, QStringLiteral("abc"), QString(), 0), code(ReturnCode::InvalidCardinal));
    QCOMPARE(b.board.PlayListAdd(1, 2, QStringLiteral("12/12/2000"), QStringLiteral("y/m/d"), 0),
             code(ReturnCode::InvalidDateFormat));
    QCOMPARE(b.board.PlayListAdd(1, 0, b.dir.filePath(QStringLiteral("nao-existe.wav")), QString(), 0),
             code(ReturnCode::SoundFileUnreadable));
    QCOMPARE(b.board.PlayListAdd(1, 9, QStringLiteral("1"), QString(), 0), code(ReturnCode::InvalidItemType));
    QCOMPARE(b.board.PlayListAdd(3, 4, QStringLiteral("1"), QString(), 0), code(ReturnCode::InvalidPort));
    QCOMPARE(b.board.PlayListPlay(1, QString()), code(ReturnCode::InvalidArgument));   // nothing was added
    QCOMPARE(b.board.PlayListAdd(1, 4, QStringLiteral("1"), QString(), 0), 0);
    // Clearing is shown by the next play being refused as that of an empty list.
    QCOMPARE(b.board.PlayListClear(1), 0);
    QCOMPARE(b.board.PlayListPlay(1, QString()), code(ReturnCode::InvalidArgument));
    QCOMPARE(b.board.PlayListAdd(2, 4, QStringLiteral("1"), QString(), 0), 0);   // per port
    // The list of port 2 has an item by now, so this refusal is for the port that was not answered
    // and not for an empty list.
    QCOMPARE(b.board.PlayListPlay(2, QString()), code(ReturnCode::PortOnHook));
}

void TstBoardAudio::hangUpAndNewPlayStop()
{
    Board b;
    // Five seconds, or 250 frames, so that there is plenty of time to interrupt it. It is written
    // before the start, since the usual set has no prompt for a thousand.
    Audio::save(b.stockSigs(QStringLiteral("mil.wav")), tone(1000, 8000 * 5), nullptr);
    b.start();
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1000"), QStringLiteral("#"), 0), 0);
    // Waits until some frames have gone out, so that a play in progress is interrupted and not one
    // about to begin.
    QTRY_VERIFY(b.board.framesPlayed(1) > 2);
    // A new play replaces what plays.
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY(b.finished());
    const auto frames = b.board.framesPlayed(1);
    // framesPlayed goes on counting from one play to the next. Fewer than the long prompt's 250
    // frames for both together shows that it was cut short.
    QVERIFY(frames < 8000 * 5 / 160);
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1000"), QStringLiteral("#"), 0), 0);
    // finished() is already true from the play before, so the count of frames is what shows that
    // this one has begun.
    QTRY_VERIFY(b.board.framesPlayed(1) > frames + 2);
    QCOMPARE(b.board.HangUp(1), 0);
    // HangUp stops the play before it returns; there is no waiting here on purpose.
    QVERIFY(!b.board.isPlaying(1));
    const auto stopped = b.board.framesPlayed(1);
    QTest::qWait(100);   // five beats, in each of which a port still playing plays a frame
    QCOMPARE(b.board.framesPlayed(1), stopped);
}

void TstBoardAudio::stopKey()
{
    Board b;
    Audio::save(b.stockSigs(QStringLiteral("mil.wav")), tone(1000, 8000 * 5), nullptr);
    b.start();
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1000"), QStringLiteral("#"), 0), 0);
    // The stop keys given to this play are "#" alone. A digit is reported to the program but the
    // speech goes on.
    QVERIFY(b.board.lineSide().pressKey(1, '5'));   // not a stop key
    QVERIFY(b.board.isPlaying(1));
    QVERIFY(b.board.lineSide().pressKey(1, '#'));
    // The play has stopped by the time pressKey returns, though the reports reach the spy only
    // later, hence the wait below.
    QVERIFY(!b.board.isPlaying(1));
    QTRY_COMPARE(b.values.count(), 3);
    QCOMPARE(b.values.at(0).at(1).value<qint16>(), qint16(5));
    // The stop key is itself reported, and before the end of the play it caused, so a program can
    // tell which key it was.
    QCOMPARE(b.values.at(1).at(1).value<qint16>(), PortReport::DtmfHash);
    QCOMPARE(b.values.at(2).at(1).value<qint16>(), PortReport::PlayFinished);
}

void TstBoardAudio::captureIsValidWhilePlaying()
{
    Board b;
    Audio::save(b.stockSigs(QStringLiteral("mil.wav")), tone(1000, 8000 * 3), nullptr);
    b.start();
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1000"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY(b.board.framesPlayed(1) > 60);   // past the first header update
    QVERIFY(b.board.isPlaying(1));
    // Read as another program would while the board still writes it.
    const Audio::Samples partial = b.capture();
    // 60 frames are 1.2 s, of which at least the first second must be readable: the header has to
    // be kept up to date during the call, not only at its end.
    QVERIFY(partial.size() >= std::size_t(Audio::Rate));
    // The answer had no settle time, so the speech begins with the first sample and the hundredth
    // is well inside the prompt.
    QCOMPARE(partial[100], std::int16_t(1000));
}

void TstBoardAudio::monitorWithoutASoundDeviceStillCaptures()
{
    // Whether or not this machine has a sound device, speech reaches the capture.
    Board b("monitor=true\nmonitor_port=1\n");
    b.start();
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("21"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY(b.finished());
    b.board.EndParlorKit();
    QCOMPARE(b.capture(), framed(concat({"vinte", "e", "um"})));
}

void TstBoardAudio::emptySoundFileAndPromptAreRefused()
{
    Board b;
    const QString empty = b.dir.filePath(QStringLiteral("vazio.wav"));
    // A proper WAV with no samples in it: it can be opened, so what is tested is the refusal of a
    // sound that would play nothing.
    Audio::save(empty, {}, nullptr);
    Audio::save(b.stockSigs(QStringLiteral("tres.wav")), {}, nullptr);
    b.start();
    const std::int16_t file = b.board.PlayListAdd(1, 0, empty, QString(), 0);
    QCOMPARE(file, code(ReturnCode::SoundFileUnreadable));
    QVERIFY2(b.text(file).contains(QLatin1String("vazio.wav")), qPrintable(b.text(file)));
    // The file is there, so the code is that of an unreadable prompt and not of a missing one.
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("3"), QStringLiteral("#"), 0), code(ReturnCode::PromptUnreadable));
    QCOMPARE(b.board.PlayListPlay(1, QString()), code(ReturnCode::InvalidArgument));   // nothing was added
    QVERIFY(!b.board.isPlaying(1));
}

namespace {
int openDescriptors()
{
    // Each entry is a link. Those of pipes and sockets lead to no file, and QDir lists such links
    // only with QDir::System. The listing has a descriptor open itself, but in each count, so it
    // drops out of a difference.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}
} // namespace

void TstBoardAudio::eachCallHasItsCaptureClosedAtHangUp()
{
    Board b("[board]\nports=40\n");
    b.board.StartParlorKit();
    QStringList captures;
    // Counted after the start, so that what the board holds open for itself is in it, and before
    // the first call.
    const int before = openDescriptors();
    for (int call = 0; call < 2; ++call) {
        for (std::int16_t p = 1; p <= 40; ++p) {
            QCOMPARE(b.board.AnswerCall(p, 0), 0);
            QCOMPARE(b.board.PlayCardinal(p, QStringLiteral("1"), QStringLiteral("#"), 0), 0);
        }
        // The spy is not cleared between rounds, so the count goes to 40 and then to 80, one end
        // of play for each port in each round.
        QTRY_COMPARE(b.values.count(), 40 * (call + 1));
        for (std::int16_t p = 1; p <= 40; ++p) {
            // The path is asked for before the hang-up, while the call it belongs to is still
            // there.
            captures << b.board.capturePath(p);
            QCOMPARE(b.board.HangUp(p), 0);
        }
        // Files are closed on the capture thread, so without this wait some could still be open
        // when the descriptors are counted.
        b.board.flushCaptures();
        // A little room is left for descriptors that have nothing to do with calls. Captures left
        // open would add 40 or more in the first round.
        QVERIFY2(openDescriptors() <= before + 2, qPrintable(QString::number(openDescriptors() - before)));
    }
    captures.removeDuplicates();
    QCOMPARE(captures.size(), 80);   // every call its own file
    for (const QString &path : captures)
        QCOMPARE(Audio::load(path, nullptr)->size(), std::size_t(Audio::FrameSamples * 2));
}

void TstBoardAudio::twoBoardsStartedInOneSecondKeepBothCaptures()
{
    Board a;
    Board b;
    const QString shared = a.dir.filePath(QStringLiteral("capturas"));
    // The file is written again after the constructor and before start(): the capture folder in
    // force is the one found there when the board starts.
    QFile ini(b.dir.filePath(QStringLiteral("board.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[board]\nports=2\n[audio]\ncapture_folder=%1\n").arg(shared).toUtf8());
    ini.close();
    a.start();
    b.start();
    QCOMPARE(a.board.PlayCardinal(1, QStringLiteral("21"), QStringLiteral("#"), 0), 0);
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("1"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY(a.finished() && b.finished());
    a.board.EndParlorKit();
    b.board.EndParlorKit();
    // Both are port 1 and were answered at about the same time, so a name made from port and time
    // could well be the same; the second file must not replace the first.
    QVERIFY(a.board.capturePath(1) != b.board.capturePath(1));
    QCOMPARE(QFileInfo(a.board.capturePath(1)).absolutePath(), QFileInfo(b.board.capturePath(1)).absolutePath());
    QCOMPARE(a.capture(), framed(concat({"vinte", "e", "um"})));
    QCOMPARE(b.capture(), framed(concat({"um"})));
}

void TstBoardAudio::captureThatCannotBeCreatedIsReportedAndThePortPlaysOn()
{
    Board b;
    b.start();
    // The capture folder is gone and a file has its name: no capture can be made, even by root.
    const QString folder = b.dir.filePath(QStringLiteral("capturas"));
    // Done after the answer and before the first speech. The capture is then made, or fails, with
    // the folder already gone.
    QVERIFY(QDir(folder).removeRecursively());
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QCOMPARE(b.board.PlayCardinal(1, QStringLiteral("21"), QStringLiteral("#"), 0), 0);
    QTRY_VERIFY(b.finished());
    // The failure happens on the capture thread; after the flush its message is on the way to the
    // log.
    b.board.flushCaptures();
    // The board's log says so.
    QTRY_VERIFY(b.log().contains(
        QRegularExpression(QStringLiteral("porta01-[-0-9]*: a chamada segue sem captura: .*capturas"))));
    QVERIFY(b.board.framesPlayed(1) > 0);
    // A program that asks for the capture gets an empty path, not the name of a file that was
    // never made.
    QCOMPARE(b.board.capturePath(1), QString());
}

// A file system that fills up: a child process whose files may not grow past kFullDiskBytes
// (RLIMIT_FSIZE, with SIGXFSZ ignored, so a write past it fails with EFBIG as on a full disk).
void TstBoardAudio::aFullDiskStopsTheCaptureAndTheLogSaysSo()
{
    QTemporaryDir dir;
    QProcess child;
    // This runs in the child between fork and exec, so it may do very little: system calls, no Qt
    // and no memory. Both the limit and the ignored signal stay in force through the exec.
    child.setChildProcessModifier([] {
        const rlimit limit{kFullDiskBytes, kFullDiskBytes};
        std::signal(SIGXFSZ, SIG_IGN);
        // The exit code 77 is kept for a system that refuses the limit, in which case the test is
        // skipped and not failed.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(77);
    });
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--full-disk"), dir.path()});
    QVERIFY(child.waitForFinished(60'000));
    if (child.exitCode() == 77)
        QSKIP("this system refuses a file size limit (setrlimit RLIMIT_FSIZE)");
    // Read before the exit code is checked so that a failure further on can show it.
    const QString err = QString::fromLocal8Bit(child.readAllStandardError());
    QCOMPARE(child.exitCode(), 0);
    const QStringList said = QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n'));
    const auto figures =
        QRegularExpression(QStringLiteral("^shortWrites=(\\d+) stopped=(\\d+) lost=(\\d+) saved=(\\d)$"))
            .match(said.value(0));
    QVERIFY2(figures.hasMatch(), qPrintable(said.join(QLatin1Char('\n')) + err));

    // The capture holds what fitted, sample for sample, as a valid WAV; the rest is counted.
    const QString path = dir.filePath(QStringLiteral("porta01-cheio.wav"));
    const Audio::Samples got = wavSamples(path);
    const std::int64_t total = std::int64_t(kFullDiskSeconds) * Audio::Rate;
    // Between two and five seconds: less than 16,000 samples would mean that sound was thrown away
    // that would have fitted, and all 40,000 that the limit was never met.
    QVERIFY2(got.size() >= std::size_t(2 * Audio::Rate) && std::int64_t(got.size()) < total,
             qPrintable(QStringLiteral("%1 samples").arg(got.size())));
    // Compared sample by sample: a write that was cut short must not leave a gap or a piece
    // written twice before the end.
    for (std::size_t n = 0; n < got.size(); ++n)
        QCOMPARE(got[n], sampleAt(std::int64_t(n)));
    QCOMPARE(figures.captured(1).toInt(), 1);
    QCOMPARE(figures.captured(2).toInt(), 1);
    // What was kept and what was lost must add up to the whole: if 19,978 samples are in the file,
    // 20,022 are counted as lost.
    QCOMPARE(figures.captured(3).toLongLong(), total - std::int64_t(got.size()));

    // The board's log says so once, with the path and the system's reason, and tells the loss.
    QFile logFile(dir.filePath(QStringLiteral("board.log")));
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(logFile.readAll());
    // The size limit gives EFBIG where a full disk would give another error. Taking the text from
    // strerror keeps the test right in whatever language the system speaks.
    const QString reason = QString::fromLocal8Bit(std::strerror(EFBIG));
    // A full disk is one warning for the board, with the folder and the reason, and a line per call.
    QCOMPARE(log.count(QStringLiteral("warning fxo.board.audio")), 2);
    // Path and reason are escaped because a dot or a bracket in them would otherwise be read as
    // part of the pattern. Both are filled in by one arg call, so the first cannot be mistaken for
    // a place to put the second.
    QVERIFY2(log.contains(QRegularExpression(
                 QStringLiteral("warning fxo\\.board\\.audio: o disco não aceita mais as capturas em %1 \\(.*%2")
                     .arg(QRegularExpression::escape(dir.path()), QRegularExpression::escape(reason)))),
             qPrintable(log));
    // The seconds are worked out from what the file really holds, with one decimal as in the log,
    // so the message has to agree with the file.
    QVERIFY2(log.contains(QStringLiteral("captura fechada incompleta: %1: %2 s gravados, %3 s perdidos")
                              .arg(path, QString::number(double(got.size()) / Audio::Rate, 'f', 1),
                                   QString::number(double(total - std::int64_t(got.size())) / Audio::Rate, 'f', 1))),
             qPrintable(log));

    // Audio::save says it could not write it all.
    QCOMPARE(figures.captured(4), QStringLiteral("0"));
    // The child's second line is the error from Audio::save, which must give the same reason as
    // the log of the captures.
    QVERIFY2(said.value(1).contains(reason), qPrintable(said.value(1)));
}

// A disk already full when calls come: no empty capture is left, and the log says so once for
// the board and once a call. A tmpfs of 256 kB in a mount namespace of the child's own, so
// nothing outside the child sees it; root only.
void TstBoardAudio::aFullDiskLeavesNoEmptyCapture()
{
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("a tmpfs of the test's own needs root and unshare (util-linux)");
    QTemporaryDir dir;
    const QString disk = dir.filePath(QStringLiteral("disco"));
    // The folder has to exist before a file system can be mounted on it.
    QVERIFY(QDir().mkpath(disk));
    QProcess child;
    // With both streams in one, the text of a mount that failed is found along with the child's
    // own output.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // In the script $0 is this test program, $1 the folder and $2 the log. exec puts the program
    // in the place of the shell, so the exit code is the one fullTmpfsChild returned.
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                 QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("mount -t tmpfs -o size=256k tmpfs \"$1\" && exec \"$0\" --full-tmpfs \"$1\" \"$2\""),
                 QCoreApplication::applicationFilePath(), disk, dir.filePath(QStringLiteral("board.log"))});
    QVERIFY(child.waitForFinished(30'000));
    const QString out = QString::fromLocal8Bit(child.readAll());
    // Root in a container is often not allowed to mount. That says nothing about captures, so the
    // test is skipped.
    if (out.contains(QStringLiteral("mount:")))
        QSKIP(qPrintable(QStringLiteral("no tmpfs could be mounted here: %1").arg(out)));
    QVERIFY2(child.exitCode() == 0, qPrintable(out));
    QFile logFile(dir.filePath(QStringLiteral("board.log")));
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(logFile.readAll());
    // Nothing was left on the full disk, not even an empty capture.
    QVERIFY2(!out.contains(QStringLiteral("left: ")), qPrintable(out));
    // Six captures in three calls fail for one and the same reason, but only the first of them
    // warns.
    QCOMPARE(log.count(QStringLiteral("warning fxo.board.audio")), 1);
    QVERIFY2(log.contains(QStringLiteral("o disco não aceita mais as capturas em %1").arg(disk)), qPrintable(log));
    // The second and third calls get a short line each, though each had two captures that could
    // not be made.
    QCOMPARE(log.count(QStringLiteral("a chamada segue sem captura (o disco segue cheio)")), 2);
    QCOMPARE(log.count(QStringLiteral("fxo.board.audio")), 3);   // and nothing else of the captures
}

// A disk that stops answering: a capture holds at most its bound in memory, then stops.
void TstBoardAudio::aDiskThatFallsBehindStopsTheCaptureAtItsBound()
{
    // Static, because a message handler is a plain function and cannot capture the test's
    // variables. It is emptied first in case the test is run more than once.
    static QStringList s_lines;
    s_lines.clear();
    static QtMessageHandler s_previous = nullptr;
    // Keeps the lines of the captures' category for the checks below and passes all messages on,
    // so that the test's own output loses nothing.
    s_previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
        if (context.category && QLatin1String(context.category) == QLatin1String("fxo.board.audio"))
            s_lines << text;
        if (s_previous)
            s_previous(type, context, text);
    });
    // Puts the former handler back even when a check leaves the test early. As it is declared
    // before the sink, the sink is destroyed first, while the handler is still in place.
    const auto restore = qScopeGuard([] { qInstallMessageHandler(s_previous); });

    QTemporaryDir dir;
    constexpr int kBound = 3, kSeconds = 10;
    CaptureSink sink(kBound);
    // With the writing held back, what is handed over piles up in memory, as it would behind a
    // disk that does not answer.
    sink.suspend();
    const CaptureSink::Handle file = sink.create(dir.path(), QStringLiteral("lenta"));
    // Ten seconds, 80,000 samples, are offered at full speed. The first 24,000 fit within the
    // bound and the other 56,000 have to be turned away without holding up the caller.
    for (std::int64_t at = 0; at < std::int64_t(kSeconds) * Audio::Rate; at += Audio::FrameSamples) {
        std::int16_t frame[Audio::FrameSamples];
        for (int i = 0; i < Audio::FrameSamples; ++i)
            frame[i] = sampleAt(at + i);
        sink.write(file, frame, Audio::FrameSamples);
    }
    sink.close(file);
    // close came first, so this is the case of a call that ended while the disk was still stuck:
    // what was held must be written all the same.
    sink.resume();
    sink.drain();

    const QString path = dir.filePath(QStringLiteral("lenta.wav"));
    const Audio::Samples got = wavSamples(path);
    QCOMPARE(got.size(), std::size_t(kBound) * Audio::Rate);
    // A sample here and there is enough: the values differ from place to place, so a missing or
    // repeated frame shifts all those after it.
    for (std::size_t n = 0; n < got.size(); n += 997)
        QCOMPARE(got[n], sampleAt(std::int64_t(n)));
    const CaptureSink::Stats stats = sink.stats();
    QCOMPARE(stats.stopped, 1);
    // Stopping at the bound is not a failed write: the disk refused nothing, it was only late. The
    // two are counted apart.
    QCOMPARE(stats.shortWrites, 0);
    QCOMPARE(stats.lostSamples, std::int64_t(kSeconds - kBound) * Audio::Rate);
    // The list must hold exactly one such line, although hundreds of frames were turned away after
    // the first.
    QCOMPARE(s_lines.filter(QStringLiteral("captura interrompida")),
             QStringList{QStringLiteral("captura interrompida: %1: o disco não acompanha (3 s de áudio à espera); "
                                        "o resto da chamada não é gravado").arg(path)});
    QVERIFY2(
        s_lines.contains(QStringLiteral("captura fechada incompleta: %1: 3.0 s gravados, 7.0 s perdidos").arg(path)),
        qPrintable(s_lines.join(QLatin1Char('\n'))));
}

void TstBoardAudio::aCallsCapturesLineUpAndStopAtTheirLimit()
{
    // Far-end audio begins 0.6 s into the call; the limit is 1 s of either capture.
    QTemporaryDir dir;
    // Declared before the player, so that it outlives it: the player's captures are written
    // through this sink.
    CaptureSink sink;
    PortPlayer player;
    // Both are counted in frames of 20 ms: 50 frames are one second and 30 frames are 0.6 s.
    constexpr std::int64_t kLimit = 50, kFarEndFrom = 30;
    // The true makes the port carry each frame of the call, silence too. With only what plays, the
    // capture of a call without speech would have nothing to line up with.
    player.beginCall(sink, dir.path(), QStringLiteral("porta01-teste"), true, 0, kLimit);
    std::int16_t frame[Audio::FrameSamples];
    std::int16_t voice[Audio::FrameSamples];
    std::fill(std::begin(voice), std::end(voice), std::int16_t(1000));
    // 80 frames are 1.6 s, well past the limit, so both captures have to stop by themselves. Each
    // turn takes one frame out and, from the thirtieth on, hands one in, as a beat of a real call
    // does.
    for (int i = 0; i < 80; ++i) {
        player.next(frame);
        if (i >= kFarEndFrom)
            player.heard(voice, Audio::FrameSamples);
    }
    player.endCall();
    sink.drain();
    const Audio::Samples sent = wavSamples(dir.filePath(QStringLiteral("porta01-teste.wav")));
    const Audio::Samples heard = wavSamples(dir.filePath(QStringLiteral("porta01-teste-recebido.wav")));
    QCOMPARE(sent.size(), std::size_t(kLimit * Audio::FrameSamples));
    // The far end spoke for only 20 frames within the limit, yet its file is as long as the other:
    // the 30 before are filled with silence, so the same position in both is the same moment.
    QCOMPARE(heard.size(), sent.size());
    // The sound must begin exactly at 30 * 160 = 4800: sample 4799 is still silence and the next
    // one is the voice.
    QCOMPARE(heard[std::size_t(kFarEndFrom * Audio::FrameSamples) - 1], std::int16_t(0));   // silence until it spoke
    QCOMPARE(heard[std::size_t(kFarEndFrom * Audio::FrameSamples)], std::int16_t(1000));
}

void TstBoardAudio::aSoundFileIsDecodedOnceForEveryPort()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("aviso.wav"));
    QVERIFY(Audio::save(path, tone(440, 8000), nullptr));
    SoundFiles files;
    QString error;
    Audio::SharedSamples first = files.load(path, &error);
    Audio::SharedSamples second = files.load(path, &error);
    QVERIFY2(first && first == second, qPrintable(error));   // one decoded copy, shared
    // Changed on disk, it is read anew.
    QVERIFY(Audio::save(path, tone(880, 4000), nullptr));
    Audio::SharedSamples changed = files.load(path, &error);
    // first is still held here, so its memory cannot have been given to the new sound, and a
    // different pointer does mean a different copy.
    QVERIFY(changed && changed != first);
    QCOMPARE(changed->size(), std::size_t(4000));
    // Let go by the last play that holds it, it is freed.
    const std::weak_ptr<const Audio::Samples> gone = changed;
    changed.reset();
    // It is gone as soon as the test lets go, so SoundFiles itself does not keep a sound alive; it
    // only finds it again while someone is playing it.
    QVERIFY(gone.expired());
    first.reset();
    second.reset();
    // After the sounds have been freed, the same path has to load again and not answer with a
    // sound that is gone.
    QVERIFY(files.load(path, &error));
}

void TstBoardAudio::aNewPlayDoesNotMoveOtherCallsOffTheBeat()
{
    // A play begun on another port ticks the line clock out of its beat; a port that carries
    // every frame of its call keeps its frames on the beat all the same.
    constexpr qint64 kBeat = 20'000'000;
    QTemporaryDir dir;
    CaptureSink sink;
    PortPlayer player;
    // 3,000,000 ns put this port's own time 3 ms into the beat, so a tick out of the beat, 10 ms
    // later, is past it and would bring a frame too early if only the time were looked at.
    player.beginCall(sink, dir.path(), QStringLiteral("porta01-batida"), true, 3'000'000, 0);
    std::int16_t frame[Audio::FrameSamples];
    for (qint64 beat = kBeat; beat < 10 * kBeat; beat += kBeat) {
        // The false says that this tick is not one of the beat. No frame is owed then, even though
        // the next beat has yet to be served.
        QCOMPARE(player.framesOwed(beat + kBeat / 2, false), 0);   // past the port's own due time
        QCOMPARE(player.framesOwed(beat), 1);
        player.next(frame);
        // next() settles the frame of this beat, so a second tick at the same moment must not send
        // another one.
        QCOMPARE(player.framesOwed(beat), 0);
    }
    // A port that carries only what plays is heard at once, out of the beat.
    PortPlayer local;
    local.beginCall(sink, dir.path(), QStringLiteral("porta02-batida"), false, 0, 0);
    local.start({Segment{nullptr, 800}}, QString(), 5'000'000, 0);
    // The play begins at 5 ms and is asked about at that same moment, on a tick that is not the
    // beat: one frame is owed at once, so the speech does not wait for the next beat.
    QCOMPARE(local.framesOwed(5'000'000, false), 1);
}

void TstBoardAudio::portsOfEveryMediaThreadPlayAndCapture()
{
    // 1100 ports: five lanes of the beat where the machine has the cores, each with ports of
    // its own and its own captures' thread.
    Board b("[board]\nports=1100\n");
    QCOMPARE(b.board.StartParlorKit(), 0);
    // The number of lanes depends on the machine, so it is asked of the same function and not
    // written here; the test holds with one lane as with five.
    const int lanes = LineClock::lanesFor(1100);
    // The first and the last port, neighbours, and some far apart, so that ports of different
    // lanes are used wherever there is more than one.
    const QList<std::int16_t> ports{1, 2, 3, 4, 5, 6, 257, 512, 1024, 1100};
    for (std::int16_t p : ports) {
        QCOMPARE(b.board.AnswerCall(p, 0), 0);
        QCOMPARE(b.board.PlayCardinal(p, QStringLiteral("1"), QStringLiteral("#"), 0), 0);
    }
    // One report for each port that was played, and no other kind, which the loop below makes sure
    // of.
    QTRY_COMPARE(b.values.count(), ports.size());
    for (const auto &args : b.values)
        QCOMPARE(args.at(1).value<qint16>(), qint16(PortReport::PlayFinished));
    QStringList captures;
    for (std::int16_t p : ports) {
        captures << b.board.capturePath(p);
        QCOMPARE(b.board.HangUp(p), 0);
    }
    // With more than one thread writing captures, this has to wait for all of them, or some of the
    // files read below would still be incomplete.
    b.board.flushCaptures();
    captures.removeDuplicates();
    QCOMPARE(captures.size(), ports.size());
    for (const QString &path : captures)
        QCOMPARE(Audio::load(path, nullptr)->size(), std::size_t(Audio::FrameSamples * 2));
    // The message has the singular for one lane and the plural for more, so the expected text does
    // too. A failure shows only the end of the log, which may be long with so many ports.
    QVERIFY2(b.log().contains(QStringLiteral("1100 portas, linhas local, %1 %2 de mídia")
                                  .arg(lanes)
                                  .arg(lanes == 1 ? QStringLiteral("thread") : QStringLiteral("threads"))),
             qPrintable(b.log().right(2000)));
    QCOMPARE(b.board.EndParlorKit(), 0);
}

// The test program and both of its children in one: the first argument decides, before QTest is
// given the arguments and could refuse those it does not know.
int main(int argc, char *argv[])
{
    const TestHome home(argv[0]);
    if (argc == 3 && std::strcmp(argv[1], "--full-disk") == 0) {
        QCoreApplication app(argc, argv);
        // The children have no initTestCase to install the log's handler, so it is done here,
        // before a capture can write to the log.
        BoardLog::install();
        return fullDiskChild(argv[2]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--full-tmpfs") == 0) {
        QCoreApplication app(argc, argv);
        BoardLog::install();
        // The child's return value becomes the exit code the parent checks, with 0 for a run that
        // went through, whatever became of the captures.
        return fullTmpfsChild(argv[2], argv[3]);
    }
    QCoreApplication app(argc, argv);
    // The log's handler is not installed on this path: the test does it itself, once QTest's own
    // handler is in place.
    TstBoardAudio test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_boardaudio.moc"
