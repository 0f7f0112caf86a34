// Softphones people have, against the board's SIP lines: baresip and linphone, headless, each
// with a folder of its own, no sound device (a WAV as its microphone, a WAV of what it heard),
// driven by the commands it reads on stdin. Each is started here on ports it picks or we pick
// and retry, and ended by its PID.
#include "ScriptedUa.h"
#include "SipBoard.h"
#include "TestHome.h"

#include "Audio.h"
#include "PortReports.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUdpSocket>

#include <memory>

namespace {

// Seconds of a WAV whose 20 ms blocks are above -50 dBFS.
double activeSeconds(const QString &path)
{
    // The blocks below are 160 samples, which is 20 ms at the 8 kHz these recordings have. A file
    // that cannot be loaded gives -1, so it fails a check such as "> 0.3" just as a silent one
    // does.
    const auto samples = Audio::load(path, nullptr);
    if (!samples)
        return -1;
    int active = 0;
    // A tail shorter than a whole block is not counted: 400 samples are two blocks, and the last
    // 80 are left out.
    for (std::size_t at = 0; at + 160 <= samples->size(); at += 160) {
        double energy = 0;
        for (std::size_t i = at; i < at + 160; ++i)
            energy += double((*samples)[i]) * (*samples)[i];
        // The mean square of the block is compared with full scale squared times 1e-5, which is
        // -50 dB. That is an RMS of about 104: a block of constant 100 is silence here, one of
        // constant 110 is sound.
        active += energy / 160 > 32768.0 * 32768.0 * 1e-5 ? 1 : 0;
    }
    return active * 0.02;
}

// A range of RTP ports of its own for each phone: they pick within it and skip what is taken.
QPair<int, int> rtpRange()
{
    // The base is even, from 30000 to 38998, since RTP by custom takes an even port and RTCP the
    // odd one after it. A range spans 200 ports, so the highest port used is 39197.
    const int base = 30000 + 2 * QRandomGenerator::global()->bounded(4500);
    return {base, base + 199};
}

// A softphone as a process the test talks to through its stdin and stdout.
class Softphone
{
public:
    // The tests hold a phone as a Softphone, so deleting it has to reach the derived destructor,
    // which is where the process is ended.
    virtual ~Softphone() = default;
    // Declared before process, so it is destroyed after it: the folder is still there while the
    // program may be using it.
    QTemporaryDir dir;
    QProcess process;
    // Everything printed since the start, stdout and stderr together. It grows only when the
    // process signals new output, so a wait on it has to let Qt events run.
    QByteArray out;

    // This searches all the output so far, so a text that was printed once matches from then on.
    // Wait for a text that has not yet appeared, or the wait is over at once.
    bool said(const QByteArray &text) const { return out.contains(text); }
    void command(const QByteArray &line) { process.write(line + '\n'); }
    // Returns true once the phone can take and make calls. On false, out holds what it printed,
    // which the tests show as the reason.
    virtual bool start(const QString &mic) = 0;
    virtual QByteArray uri() const = 0;       // what the call tool dials to reach it
    virtual void dial(const QString &uri) = 0;
    virtual void key(char k) = 0;
    virtual void hold() = 0;
    virtual void resume() = 0;
    virtual void hangUp() = 0;
    virtual QString heard() const = 0;        // its recording of the call, once ended
    virtual QByteArray established() const = 0;
    virtual void quit() = 0;

protected:
    // Starts the program and waits for its ready text. On false the process may still be running,
    // when it was the wait that ran out, so the caller has to stop it before starting it again.
    bool launch(const QString &program, const QStringList &args, const QByteArray &ready, int timeoutMs = 10'000)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With its home and settings folders inside dir, a phone neither reads nor changes the
        // settings of the person running the tests, and two phones share nothing.
        env.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("home")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home/.config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("home/.local/share")));
        QDir(dir.path()).mkpath(QStringLiteral("home/.local/share/linphone"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        // Each launch connects anew, so a second launch on the same process has to drop this
        // connection first, as Baresip's retry does.
        QObject::connect(&process, &QProcess::readyRead, &process, [this] { out += process.readAll(); });
        process.start(program, args);
        if (!process.waitForStarted())
            return false;
        // The wait also ends when the program exits, so a phone that fails at its start does not
        // cost the whole timeout. Hence the ready text is checked again afterwards: an exit alone
        // is a failure.
        return QTest::qWaitFor([&] { return said(ready) || process.state() == QProcess::NotRunning; }, timeoutMs)
               && said(ready);
    }
    // Asks, then insists: the phone's own quit command, terminate after 3 s, kill after 3 s more.
    // A process that is not running is left alone, so an explicit quit() followed by the
    // destructor's does no harm.
    void stop(const QByteArray &quitCommand)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        command(quitCommand);
        if (!process.waitForFinished(3000)) {
            process.terminate();
            if (!process.waitForFinished(3000))
                process.kill();
        }
    }
};

// Set up entirely by the two files written into dir before each launch, config and accounts; stdin
// is used only once it runs.
class Baresip : public Softphone
{
public:
    quint16 port = 0;
    // The process is ended here and not in ~Softphone, because by then the derived part is gone
    // and its quit() can no longer be called.
    ~Baresip() override { quit(); }
    bool start(const QString &mic) override
    {
        // baresip binds the port it is given: another program may take it first, so a start
        // that cannot bind is tried again on another.
        for (int attempt = 0; attempt < 5; ++attempt) {
            QUdpSocket probe;
            // Port 0 lets the system pick a free port. The probe must let go of it before baresip
            // can bind it, and that gap is what the retry is for.
            probe.bind(QHostAddress::LocalHost, 0);
            port = probe.localPort();
            probe.close();
            const auto [rtpMin, rtpMax] = rtpRange();
            QDir(dir.path()).mkpath(QStringLiteral("rec"));
            QFile config(dir.filePath(QStringLiteral("config")));
            config.open(QIODevice::WriteOnly);
            // Opening the file for writing empties it, so a retry leaves nothing of the earlier
            // port. The sndfile module records into snd_path, where heard() looks, and g711
            // provides the two codecs the account names.
            config.write(
                QStringLiteral(
                    "poll_method epoll\nsip_listen 127.0.0.1:%1\nnet_interface 127.0.0.1\n"
                    "audio_player aubridge,nowhere\naudio_alert aubridge,nowhere-alert\naudio_source aufile,%2\n"
                    "rtp_ports %3-%4\nrtp_timeout 0\nrtcp_mux no\nstatmode_default off\nringback_disabled yes\n"
                    "module_path /usr/lib/baresip/modules\nmodule stdio.so\nmodule g711.so\nmodule aufile.so\n"
                    "module aubridge.so\nmodule sndfile.so\nsnd_path %5\nmodule_tmp account.so\nmodule_app menu.so\n")
                    .arg(port)
                    .arg(mic)
                    .arg(rtpMin)
                    .arg(rtpMax)
                    .arg(dir.filePath(QStringLiteral("rec")))
                    .toUtf8());
            config.close();
            QFile accounts(dir.filePath(QStringLiteral("accounts")));
            accounts.open(QIODevice::WriteOnly);
            // There is no registrar here, so it does not register (regint=0). It has to answer by
            // itself: in the test with the call tool nobody tells it to pick up.
            accounts.write("<sip:baresip@127.0.0.1>;regint=0;answermode=auto;audio_codecs=pcmu,pcma\n");
            accounts.close();
            if (launch(QStringLiteral("baresip"), {QStringLiteral("-f"), dir.path()}, "baresip is ready."))
                return true;
            // All three steps are needed before the next attempt: the old process must have ended
            // to be started again, its output handler must not be connected twice, and an old
            // ready text must not pass for the new one.
            quit();
            process.disconnect();
            out.clear();
        }
        return false;
    }
    // The port is the one of the last attempt, so this is of use only after start() has returned
    // true.
    QByteArray uri() const override { return "sip:baresip@127.0.0.1:" + QByteArray::number(port); }
    void dial(const QString &to) override { command("/dial " + to.toUtf8()); }
    void key(char k) override { command(QByteArray(1, k)); }
    void hold() override { command("/hold"); }
    void resume() override { command("/resume"); }
    void hangUp() override { command("/hangup"); }
    QByteArray established() const override { return "Call established"; }
    // Part of the file name is baresip's own, so the recording is found by its ending. Each test
    // makes one call per phone, so the first match is that call's; with no match the path is
    // empty.
    QString heard() const override
    {
        const auto files = QDir(dir.filePath(QStringLiteral("rec"))).entryList({QStringLiteral("*-dec.wav")});
        return files.isEmpty() ? QString() : dir.filePath(QStringLiteral("rec/") + files.first());
    }
    void quit() override { stop("/quit"); }
};

// Set up half by its rc file and half by commands on stdin, in an order that matters: files
// instead of a sound card first, then the port, then what to play and record.
class Linphone : public Softphone
{
public:
    quint16 port = 0;
    ~Linphone() override { quit(); }
    bool start(const QString &mic) override
    {
        const auto [rtpMin, rtpMax] = rtpRange();
        QFile rc(dir.filePath(QStringLiteral("linphonerc")));
        rc.open(QIODevice::WriteOnly);
        // sip_port=-1: it takes a free port itself and says which when asked.
        rc.write(
            QStringLiteral(
                "[sip]\nsip_port=-1\nsip_tcp_port=0\nsip_tls_port=0\nbind_address=127.0.0.1\n"
                "contact=sip:linphone@127.0.0.1\nguess_hostname=0\nipv6_migration_done=1\nuse_ipv6=0\n"
                "default_proxy=-1\nregister_only_when_network_is_up=0\ninc_timeout=120\nuse_rfc2833=1\nuse_info=0\n"
                "[net]\nfirewall_policy=0\n[rtp]\nbind_address=127.0.0.1\naudio_rtp_port=%1-%2\nvideo_rtp_port=0\n"
                "text_rtp_port=0\nnortp_timeout=0\n[sound]\nechocancellation=0\nremote_ring=\nlocal_ring=\n"
                "[video]\ndisplay=0\ncapture=0\nautomatically_initiate=0\nautomatically_accept=0\n")
                .arg(rtpMin)
                .arg(rtpMax)
                .toUtf8());
        rc.close();
        // Connected before launch, because the ready text launch waits for is the answer to this
        // very command. Sent afterwards, it would come too late and launch would time out.
        QObject::connect(&process, &QProcess::started, &process, [this] { command("soundcard use files"); });
        if (!launch(QStringLiteral("linphonec"), {QStringLiteral("-c"), rc.fileName()},
                    "Using wav files instead of soundcard."))
            return false;
        command("ports");
        if (!QTest::qWaitFor([&] { return said("sip port ="); }, 5000))
            return false;
        // From "sip port = 40123" this takes 40123, which uri() then gives to the caller.
        port = quint16(QRegularExpression(QStringLiteral("sip port = (\\d+)"))
                           .match(QString::fromLatin1(out))
                           .captured(1)
                           .toInt());
        command("play " + mic.toUtf8());
        command("record " + dir.filePath(QStringLiteral("heard.wav")).toUtf8());
        command("autoanswer enable");
        // Commands are read in order, so once this last one is answered, the play and record
        // commands have been read too.
        return QTest::qWaitFor([&] { return said("Auto answer enabled."); }, 5000);
    }
    QByteArray uri() const override { return "sip:linphone@127.0.0.1:" + QByteArray::number(port); }
    void dial(const QString &to) override { command("call " + to.toUtf8()); }
    void key(char k) override { command(QByteArray(1, k)); }
    void hold() override { command("pause"); }
    void resume() override { command("resume"); }
    void hangUp() override { command("terminate"); }
    QByteArray established() const override { return "connected."; }
    // The path is given whether or not the file exists; activeSeconds answers -1 if nothing was
    // recorded.
    QString heard() const override { return dir.filePath(QStringLiteral("heard.wav")); }
    void quit() override { stop("quit"); }
};

// Any name but baresip gives a Linphone, so a new row in phones() needs a case here.
std::unique_ptr<Softphone> make(const QString &name)
{
    if (name == QLatin1String("baresip"))
        return std::make_unique<Baresip>();
    return std::make_unique<Linphone>();
}

} // namespace

class TstSoftphones : public QObject
{
    Q_OBJECT
    QString m_mic;
    // Lives as long as the whole run, unlike a phone's own folder: it holds the microphone file
    // shared by the tests and what the call tool recorded.
    QTemporaryDir m_files;

    // The rows of both tests. "phone" chooses the class in make(); "binary" is the program looked
    // for before the test, which for linphone has another name.
    static void phones()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<QString>("binary");
        QTest::addRow("baresip") << "baresip" << "baresip";
        QTest::addRow("linphone") << "linphone" << "linphonec";
    }

private slots:
    void initTestCase();
    void callsTheBoard_data() { phones(); }
    void callsTheBoard();
    void isCalledByTheCallTool_data() { phones(); }
    void isCalledByTheCallTool();
};

void TstSoftphones::initTestCase()
{
    // The microphone: silence, a word, silence again, longer than any call (baresip hangs up
    // when its file ends).
    m_mic = m_files.filePath(QStringLiteral("mic.wav"));
    Audio::Samples mic(8000 * 120, 0);
    QString error;
    const auto word = Audio::load(QStringLiteral(FXO_STOCKSIGS "/cinco.wav"), &error);
    QVERIFY2(word, qPrintable(error));
    // The word begins at sample 8000, one second in. It has to fit in the 119 s that follow, since
    // copying does not make the buffer longer.
    std::copy(word->begin(), word->end(), mic.begin() + 8000);
    QVERIFY2(Audio::save(m_mic, mic, &error), qPrintable(error));
}

// One call through all its stages on port 1: answer, speech, a key, hold, a key again and the
// caller's hang-up, with a second call on port 2 as the measure of time during the hold.
void TstSoftphones::callsTheBoard()
{
    QFETCH(QString, phone);
    QFETCH(QString, binary);
    if (QStandardPaths::findExecutable(binary).isEmpty())
        QSKIP(qPrintable(QStringLiteral("%1 is not installed; the README's test command installs it").arg(binary)));
    // The caller's silence ends a call after a second; a held one must outlive it.
    SipBoard b("rtp_timeout=1\n");
    QVERIFY(b.start());
    auto p = make(phone);
    QVERIFY2(p->start(m_mic), p->out.constData());
    p->dial(b.uri(1));
    QTRY_VERIFY_WITH_TIMEOUT(b.ringsOf(1) >= 1, 10'000);
    QCOMPARE(b.board.AnswerCall(1, 100), 0);
    QTRY_VERIFY_WITH_TIMEOUT(p->said(p->established()), 5000);
    QCOMPARE(b.board.PlayCurrency(1, QStringLiteral("1234,56"), QStringLiteral("#"), 0), 0);
    // The value is spoken to its end before a key is pressed, so that the phone's recording holds
    // all of it for the check at the end.
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(1).contains(PortReport::PlayFinished), 10'000);
    p->key('5');
    // A digit is reported as its own value, so the key '5' arrives as 5. Reports stay in the list,
    // which is why the key after the hold is another one.
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(1).contains(5), 5000);
    // Held for longer than the timeout: the call stays, while a call answered after the hold,
    // not held, whose caller is silent for less, is ended.
    p->hold();
    QTRY_VERIFY_WITH_TIMEOUT(b.log().contains(QStringLiteral("re-INVITE aceito")), 5000);
    ScriptedUa silent(b.address);
    silent.invite("2", silent.sdp());
    const auto answered = b.answer(silent, 2);
    QVERIFY(answered && answered->status == 200);
    // The ACK completes the answer. From here on this caller sends nothing, and its call is the
    // one the timeout must end.
    silent.ack(*answered);
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(2).contains(PortReport::FarEndHungUp), 5000);
    // Port 1 was put on hold before port 2 was answered, so by now it has been without sound for
    // longer than the call that was just ended.
    QVERIFY2(!b.reports(1).contains(PortReport::FarEndHungUp), qPrintable(b.log()));
    p->resume();
    // The log still holds the line of the hold, so finding the text is not enough: the resume is
    // the second one.
    QTRY_VERIFY_WITH_TIMEOUT(b.log().count(QStringLiteral("re-INVITE aceito")) >= 2, 5000);
    p->key('7');
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(1).contains(7), 5000);
    p->hangUp();
    QTRY_VERIFY_WITH_TIMEOUT(b.reports(1).contains(PortReport::FarEndHungUp), 5000);
    // This tells the caller's own hang-up from the end by timeout, as the report checked above is
    // the same for both.
    QTRY_VERIFY(b.log().contains(QStringLiteral("o chamador desligou (BYE)")));
    // The phone is ended before its recording is read, so that the file is complete.
    p->quit();
    // It heard the spoken value (4 s of speech), and the board heard its word.
    QVERIFY2(activeSeconds(p->heard()) > 3.0, qPrintable(p->heard()));
    b.board.flushCaptures();
    // The board keeps two files for a call: what it sent, at capturePath, and what it heard, with
    // the same name and "-recebido" before ".wav".
    const QString received = b.board.capturePath(1).replace(QStringLiteral(".wav"), QStringLiteral("-recebido.wav"));
    QVERIFY2(activeSeconds(received) > 0.3, qPrintable(received));
}

// The other direction, without a board: the call tool dials the phone, which answers by itself and
// plays its microphone file.
void TstSoftphones::isCalledByTheCallTool()
{
    QFETCH(QString, phone);
    QFETCH(QString, binary);
    if (QStandardPaths::findExecutable(binary).isEmpty())
        QSKIP(qPrintable(QStringLiteral("%1 is not installed; the README's test command installs it").arg(binary)));
    auto p = make(phone);
    QVERIFY2(p->start(m_mic), p->out.constData());
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    // Named after the phone, so the second row does not read the first row's recording.
    const QString recorded = m_files.filePath(phone + QStringLiteral("-ouvido.wav"));
    tool.start(program("softboard-call"),
               {QStringLiteral("--to"), QString::fromUtf8(p->uri()), QStringLiteral("--dtmf"), QStringLiteral("1"),
                QStringLiteral("--hangup-after"), QStringLiteral("4"), QStringLiteral("--record"), recorded});
    // The tool ends the call and exits by itself. This wait does not run the event loop, so what
    // the phone prints meanwhile is collected only later.
    QVERIFY(tool.waitForFinished(20'000));
    const QString said = QString::fromUtf8(tool.readAll());
    QVERIFY2(tool.exitCode() == 0, qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("atendida (200")) && said.contains(QStringLiteral("desligou (BYE)")),
             qPrintable(said));
    QVERIFY2(activeSeconds(recorded) > 0.3, qPrintable(said));   // the phone's word, heard by the tool
}

FXO_TEST_GUILESS_MAIN(TstSoftphones)
#include "tst_softphones.moc"
