// The control API's examples as a user runs them: softboard-serve with --control, the example
// program beside it, and callers (the call tool, sipp) that press the menu's keys.
#include "tools/ServeProcess.h"

#include "Audio.h"
#include "Recorder.h"
#include "TestHome.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUdpSocket>

#include <cmath>
#include <memory>
#include <numbers>

namespace {

// Written to the token file without a newline. The example programs get the path of that file, not
// the token itself, on their command lines.
constexpr char kToken[] = "token-dos-exemplos-0123456789";

// softboard-serve with the control API on a free port, its token in an owner-only file.
struct Board : Serve {
    QString tokenFile;
    Board()
        : Serve("[lines]\nbackend=sip\n[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n"
                "[sip]\nlisten=127.0.0.1:0\nrtp_ports=40000-59999\n[control]\ntoken_file=token\n")
    {
        // The base class has made the folder and written board.ini by now. The ini names this
        // file, so it has to exist with its final permissions before start().
        tokenFile = dir.filePath(QStringLiteral("token"));
        QFile f(tokenFile);
        f.open(QIODevice::WriteOnly);
        f.write(kToken);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // Port 0 lets the system choose; control() later reads the real address from the server's
        // stdout.
        start({QStringLiteral("--control"), QStringLiteral("127.0.0.1:0")});
    }
    // control() reads the second line of stdout, so once this is true the first line, which
    // address() and uri() need, has come too. qWaitFor() keeps the event loop running, without
    // which Serve's readyRead handlers would never fill the lines.
    bool ready() { return QTest::qWaitFor([this] { return !control().isEmpty(); }, 10'000); }
};

// A program of the examples, run beside the board; its lines as they come.
struct Example {
    QProcess process;
    QString out;
    Example(const QString &program, const QStringList &args, const QString &folder = {})
    {
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(folder);
        // Everything the program prints piles up in "out" and is never cleared, so a test can look
        // back over the whole run. The handler captures "this", so the object must stay at its
        // address.
        QObject::connect(&process, &QProcess::readyRead, &process,
                         [this] { out += QString::fromUtf8(process.readAll()); });
        process.start(program, args);
    }
    ~Example()
    {
        // A test that fails halfway leaves the program running; it is killed and waited for here
        // so that it does not outlive its test.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
    }
    bool says(const QString &text, int ms = 15'000)
    {
        // Searches all output since the start, so text that was printed before the call counts and
        // returns at once.
        return QTest::qWaitFor([&] { return out.contains(text); }, ms);
    }
    bool finished(int ms = 15'000)
    {
        // True only if the program ended by itself within the time and with status 0; a timeout
        // and an error status both give false.
        return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, ms) && process.exitCode() == 0;
    }
};

QString examples(const char *file)
{
    return QStringLiteral(FXO_EXAMPLES "/") + QLatin1String(file);
}

// Debian's python3, with its websockets module.
QString python()
{
    // The system's interpreter goes before whatever python3 is first on the PATH, since a module
    // installed by Debian's package belongs to that one.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3"))
                               ? QStringLiteral("/usr/bin/python3")
                               : QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        return {};
    // Importing the module is the test for it: a failed import ends Python with a status other
    // than 0, the result is an empty string, and the callers skip.
    QProcess probe;
    probe.start(python, {QStringLiteral("-c"), QStringLiteral("import websockets")});
    return probe.waitForFinished(10'000) && probe.exitCode() == 0 ? python : QString();
}

// A caller's voice: 8 s of a tone.
QString voice(const QTemporaryDir &dir)
{
    // 64000 samples at 8000 a second. The peak of 8000 is about 12 dB under full scale, well above
    // the -30 that the tests ask of a recording.
    Audio::Samples s(8 * 8000);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = std::int16_t(8000 * std::sin(2 * std::numbers::pi * 440 * double(i) / 8000));
    const QString path = dir.filePath(QStringLiteral("voz.wav"));
    Audio::save(path, s, nullptr);
    return path;
}

// The IVR against the board, for one call; once it says it is ready.
std::unique_ptr<Example> startIvr(const QString &python, const Board &board)
{
    // Held by pointer because Example's handler captured its address: handing the pointer on
    // leaves the object where it is. The board must be ready() first, or control() is still empty.
    auto ivr = std::make_unique<Example>(
        python, QStringList{examples("ivr.py"), QStringLiteral("--url"), board.control(),
                            QStringLiteral("--token-file"), board.tokenFile, QStringLiteral("--prompts"),
                            QStringLiteral(FXO_EXAMPLE_PROMPTS), QStringLiteral("--calls"), QStringLiteral("1")});
    // Null when the line does not come within 15 s, so callers check the pointer before using it.
    return ivr->says(QStringLiteral("URA pronta")) ? std::move(ivr) : nullptr;
}

double loudest(const QString &wav)
{
    const Audio::SharedSamples s = Audio::load(wav, nullptr);
    // Also the result when the file cannot be loaded or holds fewer than 160 samples, so a missing
    // recording fails the -30 test like a silent one.
    double most = -100;
    // Measures blocks of 160 samples and keeps the loudest, so silence around the speech does not
    // pull the figure down. A shorter tail is left out: of 400 samples, those from 0 to 319 count.
    for (std::size_t i = 0; s && i + 160 <= s->size(); i += 160)
        most = std::max(most, Recorder::levelDbov(s->data() + i, 160));
    return most;
}

} // namespace

// Each test starts a Board, then an example program connected to its control API, and then a
// caller, and judges the result by what all three leave behind: the example's printed lines, the
// caller's exit status and the recordings. The order matters, since the example needs the control
// address and the caller may only ring once the example says it is ready. Tests skip when Python's
// module, sipp, Node.js or the npm packages cannot be had.
class TstExamples : public QObject
{
    Q_OBJECT

private slots:
    void ivr_data();
    void ivr();
    void ivrCalledBySipp();
    void nodeClient();
};

void TstExamples::ivr_data()
{
    QTest::addColumn<QStringList>("caller");   // softboard-call's options
    QTest::addColumn<QStringList>("said");     // what the IVR says it did, in order
    QTest::addRow("1, the balance") << QStringList{"--dtmf", "1", "--dtmf-after", "2"}
                                   << QStringList{"escolheu 1", "saldo falado", "desligou"};
    // VOZ is a placeholder: ivr() puts the path of a tone file in its place, as the folder for it
    // does not exist yet when the rows are built.
    QTest::addRow("2, a message") << QStringList{"--dtmf", "2", "--dtmf-after", "1", "--play", "VOZ"}
                                 << QStringList{"escolheu 2", "recado gravado em", "desligou"};
    // The 9 is pressed first and must not count as the choice; the IVR has to wait on and report
    // the 1.
    QTest::addRow("a wrong key, then 1") << QStringList{"--dtmf", "91", "--dtmf-after", "1"}
                                        << QStringList{"escolheu 1", "saldo falado", "desligou"};
    QTest::addRow("nothing") << QStringList{} << QStringList{"escolheu nada", "desligou"};
}

void TstExamples::ivr()
{
    QFETCH(QStringList, caller);
    QFETCH(QStringList, said);
    const QString py = python();
    if (py.isEmpty())
        QSKIP("python3 with its websockets module (Debian's python3-websockets) is not installed");
    // Declared before the example, so it is destroyed after it: on an early return the example is
    // stopped while its board is still there.
    Board board;
    QVERIFY2(board.ready(), qPrintable(board.errors));
    const std::unique_ptr<Example> started = startIvr(py, board);
    QVERIFY(started);
    Example &ivr = *started;
    QTemporaryDir dir;
    const QString heard = dir.filePath(QStringLiteral("ouvido.wav"));
    caller.replaceInStrings(QStringLiteral("VOZ"), voice(dir));
    Call call(QStringList{QStringLiteral("--to"), board.uri(1), QStringLiteral("--record"), heard} + caller);
    // Waiting in the event loop, not in waitForFinished(), keeps the board's and the IVR's output
    // being read during the call.
    QVERIFY(QTest::qWaitFor([&] { return call.done(); }, 40'000));
    // output() empties the pipe, so the text is taken once and kept.
    const QString tool = call.output();
    QCOMPARE(call.process.exitCode(), 0);
    QVERIFY2(tool.contains(QStringLiteral("desligada pela placa")), qPrintable(tool));
    QVERIFY2(ivr.finished(), qPrintable(ivr.out));
    qsizetype at = 0;
    for (const QString &step : said) {
        // Each search starts where the last step was found, so the steps must come in this order:
        // a "desligou" printed before "saldo falado" does not count.
        at = ivr.out.indexOf(step, at);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("\"%1\" not in:\n%2").arg(step, ivr.out)));
    }
    QVERIFY2(loudest(heard) > -30, "the caller heard nothing");
    if (ivr.out.contains(QStringLiteral("recado gravado em"))) {
        // Captures the path, up to the first space, and the length in seconds.
        static const QRegularExpression path(QStringLiteral("recado gravado em (\\S+) \\(([0-9.]+) s"));
        const auto m = path.match(ivr.out);
        QVERIFY(m.hasMatch());
        // The capture folder in the ini is relative, and has to resolve inside the board's library
        // folder.
        QVERIFY(QFileInfo(m.captured(1)).absolutePath() == board.dir.filePath(QStringLiteral("capturas")));
        QVERIFY2(m.captured(2).toDouble() > 2, qPrintable(m.captured(2)));
        QVERIFY2(loudest(m.captured(1)) > -30, "the message holds none of the caller's voice");
    }
}

// An independent SIP stack calls the IVR, presses 1 by SIP INFO, hears the balance and is hung up on.
void TstExamples::ivrCalledBySipp()
{
    const QString py = python();
    const QString sipp = QStandardPaths::findExecutable(QStringLiteral("sipp"));
    if (py.isEmpty() || sipp.isEmpty())
        QSKIP("python3-websockets or sipp (Debian's sip-tester) is not installed");
    Board board;
    QVERIFY2(board.ready(), qPrintable(board.errors));
    const std::unique_ptr<Example> started = startIvr(py, board);
    QVERIFY(started);
    Example &ivr = *started;
    // Binding to port 0 finds a free port. The socket is closed again so that sipp can bind the
    // same number, which it is given with -p.
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    const QString port = QString::number(probe.localPort());
    probe.close();
    QTemporaryDir dir;
    QProcess caller;
    caller.setWorkingDirectory(dir.path());
    caller.setProcessChannelMode(QProcess::MergedChannels);
    // One call (-m 1) to user 1, which is the board's port 1. sipp's own limit of 30 s is below
    // the 40 s waited here, so a stuck scenario ends with sipp's report and not with a kill.
    caller.start(sipp, {board.address(), QStringLiteral("-sf"), QStringLiteral(FXO_TOOLS_SCENARIOS "/menu.xml"),
                        QStringLiteral("-s"), QStringLiteral("1"), QStringLiteral("-m"), QStringLiteral("1"),
                        QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-mi"),
                        QStringLiteral("127.0.0.1"), QStringLiteral("-p"), port, QStringLiteral("-nostdin"),
                        QStringLiteral("-timeout"), QStringLiteral("30s")});
    QVERIFY(caller.waitForFinished(40'000));
    QVERIFY2(caller.exitCode() == 0, caller.readAll().constData());
    QVERIFY2(ivr.says(QStringLiteral("saldo falado")), qPrintable(ivr.out));
    QVERIFY2(ivr.finished(), qPrintable(ivr.out));
}

void TstExamples::nodeClient()
{
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    const QString npm = QStandardPaths::findExecutable(QStringLiteral("npm"));
    if (node.isEmpty() || npm.isEmpty())
        QSKIP("Node.js and npm are not installed");
    // The example's own folder, copied, with its locked dependencies from the npm registry.
    QTemporaryDir dir;
    // Working on a copy keeps npm's node_modules out of the source tree.
    for (const char *f : {"hora-certa.js", "package.json", "package-lock.json"})
        QVERIFY(QFile::copy(examples("node/") + QLatin1String(f), dir.filePath(QLatin1String(f))));
    QProcess install;
    install.setWorkingDirectory(dir.path());
    install.setProcessChannelMode(QProcess::MergedChannels);
    install.start(npm, {QStringLiteral("ci"), QStringLiteral("--no-audit"), QStringLiteral("--no-fund")});
    // A failed install says nothing about the example, for instance on a machine without a
    // network, so it skips the test and shows the end of npm's output.
    if (!install.waitForFinished(180'000) || install.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("npm ci could not install ws from the npm registry: %1")
                             .arg(QString::fromUtf8(install.readAll()).trimmed().right(300))));
    Board board;
    QVERIFY2(board.ready(), qPrintable(board.errors));
    Example client(
        node, {dir.filePath(QStringLiteral("hora-certa.js")), board.control(), board.tokenFile, QStringLiteral("1")},
        dir.path());
    QVERIFY2(client.says(QStringLiteral("hora certa pronta")), qPrintable(client.out));
    QTemporaryDir out;
    const QString heard = out.filePath(QStringLiteral("ouvido.wav"));
    // Port 2 is called, and the client must name that same port in the line checked below.
    Call call({QStringLiteral("--to"), board.uri(2), QStringLiteral("--record"), heard});
    QVERIFY(QTest::qWaitFor([&] { return call.done(); }, 30'000));
    const QString tool = call.output();
    QVERIFY2(tool.contains(QStringLiteral("desligada pela placa")), qPrintable(tool));
    // The caller may exit before the client's line has been read, so this waits for it instead of
    // looking once.
    QVERIFY2(client.says(QStringLiteral("porta 2: hora dita")), qPrintable(client.out));
    QVERIFY2(client.finished(), qPrintable(client.out));
    QVERIFY2(loudest(heard) > -30, "the caller heard nothing");
}

FXO_TEST_GUILESS_MAIN(TstExamples)
#include "tst_examples.moc"
