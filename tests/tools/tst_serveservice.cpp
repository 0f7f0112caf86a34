// softboard-serve as a service an operator runs, a process of its own: what systemd hears on
// a NOTIFY_SOCKET of the test's own, a real Prometheus scraping it during sipp's calls, call
// records checked against what sipp and the call tool did (a kill -9 among them), board.ini
// read again with 64 calls in progress, --check-config, the unit and the logrotate snippet.
#include "service/NotifySocket.h"
#include "sip/ScriptedUa.h"
#include "TestHome.h"
#include "tools/ServeProcess.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QUdpSocket>
#include <QUrlQuery>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Port 0 in each listen lets the system choose, so the tests read the real ports from what the
// board says. Tests edit this text with replace(), which does nothing when the searched words are
// absent, so "ports=8", the [sip] section and the [cdr] section must keep this exact form. It has
// 15 lines, a number badReloadChangesNothing relies on.
const QByteArray kIni =
    "[board]\nports=8\n[lines]\nbackend=sip\n[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n"
    "[sip]\nlisten=127.0.0.1:0\nrtp_ports=40000-59999\n[metrics]\nlisten=127.0.0.1:0\n[cdr]\nfile=cdr.json\n";

// The macros must be string literals, since they are joined to "/" at compile time. scenario() and
// ownScenario() differ only in the folder.
QString scenario(const char *name) { return QStringLiteral(FXO_SIP_SCENARIOS "/") + QLatin1String(name); }
QString ownScenario(const char *name) { return QStringLiteral(FXO_TOOL_SCENARIOS "/") + QLatin1String(name); }

// Binding to port 0 makes the system pick one. The probe closes on return, so the port was free a
// moment ago but isn't reserved: another process can take it first, which is why Sipp::start tries
// again with new ones.
quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

// sipp's options for calls by answer.xml, PCMU offered and its audio sent to a free port,
// then options (how many calls, how long each).
QStringList answerCalls(const QStringList &options)
{
    // Each -key gives a value to a placeholder in the scenario; payload type 0 is PCMU in RTP's
    // static table. The caller's options come last, after the fixed ones.
    return QStringList{QStringLiteral("-sf"),     scenario("answer.xml"),
                       QStringLiteral("-s"),      QStringLiteral("sipp"),
                       QStringLiteral("-key"),    QStringLiteral("codecs"),
                       QStringLiteral("0"),       QStringLiteral("-key"),
                       QStringLiteral("rtpmaps"), QStringLiteral("a=rtpmap:0 PCMU/8000"),
                       QStringLiteral("-key"),    QStringLiteral("rtpport"),
                       QString::number(freeUdpPort())}
           + options;
}

// The TCP twin of freeUdpPort, with the same limit: the port is released on return, and
// Prometheus::start copes with losing it by trying another.
quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The port of the metrics page a board said it serves on.
int metricsPort(const Serve &serve)
{
    // Before the line is printed the match is empty, and an empty string converts to 0, so 0 means
    // "not said yet" to the callers.
    static const QRegularExpression said(QStringLiteral("métricas em http://127\\.0\\.0\\.1:(\\d+)/metrics"));
    return said.match(serve.errors).captured(1).toInt();
}

// Started, its metrics page serving (it opens after the lines' address is out).
void waitStarted(Serve &serve)
{
    // An exit of the process also ends the wait, so a board that fails to start is reported at
    // once, with its own errors, and not after the full 10 s.
    QTRY_VERIFY_WITH_TIMEOUT((!serve.address().isEmpty() && metricsPort(serve) > 0) || serve.done(), 10'000);
    QVERIFY2(!serve.address().isEmpty() && metricsPort(serve) > 0, qPrintable(serve.errors));
}

// An HTTP GET, waited for: the status (0 for no answer) and the body.
std::pair<int, QByteArray> get(const QString &url)
{
    // The manager lives for this one request, so no connection is kept from one call to the next.
    QNetworkAccessManager http;
    QNetworkReply *reply = http.get(QNetworkRequest(QUrl(url)));
    // qWaitFor runs the event loop, without which the reply would never progress. Its result isn't
    // needed: after 5 s with no answer the status attribute is unset and converts to 0.
    [[maybe_unused]] const bool finished = QTest::qWaitFor([&] { return reply->isFinished(); }, 5000);
    const std::pair<int, QByteArray> out{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                         reply->readAll()};
    // The reply is deleted while its manager still exists; one that hasn't finished is given up
    // here.
    delete reply;
    return out;
}

// sipp, calling from from with its own SIP and media ports (started again on others when a
// port it was given was taken meanwhile).
struct Sipp {
    // The order of use is start(), done(), then count(), because count() reads the output that
    // done() collects.
    QProcess process;
    QTemporaryDir dir;
    bool start(const QString &target, const QStringList &args, const QString &from = QStringLiteral("127.0.0.1"))
    {
        const QString sipp = QStandardPaths::findExecutable(QStringLiteral("sipp"));
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setWorkingDirectory(dir.path());
        // Each attempt asks for fresh SIP and media ports. sipp ends itself with an error after 40
        // s, which is less than the 45 s done() waits by default, so a stuck run normally ends
        // with sipp's own report and not with a kill.
        for (int attempt = 0; attempt < 5; ++attempt) {
            process.start(sipp, QStringList{target, QStringLiteral("-i"), from, QStringLiteral("-mi"), from,
                                            QStringLiteral("-p"), QString::number(freeUdpPort()), QStringLiteral("-mp"),
                                            QString::number(freeUdpPort()), QStringLiteral("-nostdin"),
                                            QStringLiteral("-timeout"), QStringLiteral("40s"),
                                            QStringLiteral("-timeout_error")}
                                    + args);
            // A program that can't be started at all, such as one that isn't installed, isn't
            // worth another attempt.
            if (!process.waitForStarted())
                return false;
            // sipp exits soon after failing to bind, so one still running after 300 ms is taken to
            // have its ports.
            if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 300))
                return true;
            if (!process.readAll().contains("Unable to bind"))
                return true;   // it ended: done() says how
        }
        return false;
    }
    // Waits for sipp's end: its exit status (0: every call went through the scenario).
    int done(int timeoutMs = 45'000)
    {
        // The wait goes through qWait and not waitForFinished, so the event loop keeps running and
        // the test's other processes and sockets are served meanwhile.
        QDeadlineTimer deadline(timeoutMs);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        if (process.state() != QProcess::NotRunning) {
            // Past the deadline the output isn't kept, so count() gives -1 as well.
            process.kill();
            process.waitForFinished();
            return -1;
        }
        output = QString::fromUtf8(process.readAll());
        return process.exitCode();
    }
    // The calls sipp counted as it ended: "Successful call" or "Failed call".
    int count(const char *what) const
    {
        // A row of sipp's final table has a periodic value and then a cumulative one; the pattern
        // skips the first and captures the second. "Successful call | 0 | 12" gives 12.
        const QRegularExpression row(QStringLiteral("%1\\s*\\|\\s*\\d+\\s*\\|\\s*(\\d+)").arg(QLatin1String(what)));
        // sipp can print its table more than once, so the last match is the one with the final
        // totals. -1 means that no such row was printed, which is different from a count of 0.
        QRegularExpressionMatch last;
        for (auto it = row.globalMatch(output); it.hasNext();)
            last = it.next();
        return last.hasMatch() ? last.captured(1).toInt() : -1;
    }
    // Filled by done() when sipp ended by itself; empty until then.
    QString output;
};

// Writes a copy of refused.xml into dir with the expected status filled in: for 404,
// response="STATUS" becomes response="404". The status is also in the file's name, so copies for
// several statuses can share a folder. dir must outlive sipp's start, as it removes the file when
// it goes.
QString refusalScenario(const QTemporaryDir &dir, int status)
{
    QFile in(scenario("refused.xml"));
    in.open(QIODevice::ReadOnly);
    const QString out = dir.filePath(QStringLiteral("refused-%1.xml").arg(status));
    QFile f(out);
    f.open(QIODevice::WriteOnly);
    f.write(in.readAll().replace("response=\"STATUS\"", "response=\"" + QByteArray::number(status) + '"'));
    return out;
}

// The call records a board wrote, each line a JSON object; a line that is not one is a failure.
QList<QJsonObject> records(const QString &path, QString *fault)
{
    // A file that doesn't exist yet gives an empty list and no fault, so callers can poll until
    // the records appear. fault is set here but never cleared: a fault seen in one poll still
    // fails the test when a later poll reads well.
    QFile f(path);
    QList<QJsonObject> out;
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QByteArray all = f.readAll();
    // A record cut short in the writing shows here, as the file then lacks its final newline.
    if (!all.isEmpty() && !all.endsWith('\n'))
        *fault = QStringLiteral("the file does not end with a whole line");
    // The final newline leaves one empty piece after the split, which is skipped.
    for (const QByteArray &line : all.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError error{};
        const QJsonDocument d = QJsonDocument::fromJson(line, &error);
        if (!d.isObject())
            *fault = QStringLiteral("not a record: ") + QString::fromUtf8(line.left(200));
        // A line that isn't an object is still added, as an empty object, so the size of the list
        // is the number of lines that aren't empty.
        out << d.object();
    }
    return out;
}

// A Prometheus server of the test's own, on a free port, scraping the board twice a second.
struct Prometheus {
    // Declared before process, so it is destroyed after it; the destructor has waited for the
    // server's end by the time its data folder is removed.
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
    QString output;
    bool start(int target)
    {
        const QString prometheus = QStandardPaths::findExecutable(QStringLiteral("prometheus"));
        QFile config(dir.filePath(QStringLiteral("prometheus.yml")));
        config.open(QIODevice::WriteOnly);
        // Prometheus rejects a scrape timeout longer than the scrape interval, so both are set to
        // 500 ms.
        config.write(QStringLiteral("global:\n  scrape_interval: 500ms\n  scrape_timeout: 500ms\nscrape_configs:\n"
                                    "  - job_name: softboard\n    static_configs:\n      - targets: ['127.0.0.1:%1']\n")
                         .arg(target)
                         .toUtf8());
        // Closing writes the text out before Prometheus opens the file.
        config.close();
        process.setProcessChannelMode(QProcess::MergedChannels);
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freeTcpPort();
            process.start(prometheus, {QStringLiteral("--config.file=") + config.fileName(),
                                       QStringLiteral("--storage.tsdb.path=") + dir.filePath(QStringLiteral("data")),
                                       QStringLiteral("--web.listen-address=127.0.0.1:%1").arg(port),
                                       QStringLiteral("--log.level=warn")});
            // The wait ends either when the server says it is ready or when it exits, for instance
            // because its port was taken. The second test tells the two apart: only a server still
            // running counts as started.
            if (QTest::qWaitFor(
                    [&] { return process.state() == QProcess::NotRunning || get(url("/-/ready")).first == 200; },
                    20'000)
                && process.state() == QProcess::Running)
                return true;
            process.waitForFinished();
            // Kept from the failed attempts, for the message the test shows when start() returns
            // false.
            output += QString::fromUtf8(process.readAll());
        }
        return false;
    }
    ~Prometheus()
    {
        // It is asked to end first, then killed if it hasn't within 5 s. The last wait makes sure
        // the process is gone before the members are destroyed.
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }
    QString url(const char *path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path));
    }
    // An instant query's value, summed over the series it gives; NaN when it gives none.
    double query(const QString &promql)
    {
        // The expression holds braces, quotes and equals signs, so it is passed as a query item
        // and not pasted into the URL.
        QUrl u(url("/api/v1/query"));
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("query"), promql);
        u.setQuery(q);
        const auto [status, body] = get(u.toString());
        // Each step of this chain gives an empty value when its part is missing, so a body that
        // isn't the expected JSON ends as an empty array.
        const QJsonArray result = QJsonDocument::fromJson(body).object().value(QStringLiteral("data")).toObject()
                                      .value(QStringLiteral("result")).toArray();
        // NaN is neither equal to nor greater than any number, so a condition polled on a series
        // that hasn't been scraped yet just stays false. It also means that a wanted 0 has to be a
        // real 0 and not an absent series.
        if (status != 200 || result.isEmpty())
            return std::nan("");
        double sum = 0;
        // Each series carries a pair, the time and the value, with the value written as a string:
        // hence at(1) and then toString. Two series of 3 and 5 give 8.
        for (const QJsonValue &r : result)
            sum += r.toObject().value(QStringLiteral("value")).toArray().at(1).toString().toDouble();
        return sum;
    }
};

// findExecutable searches the PATH and gives an empty string when the program isn't there; the
// tests then skip themselves.
bool have(const char *program)
{
    return !QStandardPaths::findExecutable(QLatin1String(program)).isEmpty();
}

} // namespace

// The class holds no state. Tests that need a board start a Serve of their own with its own
// folder, so none relies on what another left behind. checkConfig runs once for each row of
// checkConfig_data.
class TstServeService : public QObject
{
    Q_OBJECT

private slots:
    void systemdHearsTheService();
    void prometheusScrapesTheCalls();
    void callRecordsOfWhatCallersDid();
    void callRecordsWholeAfterKill();
    void reloadWithCallsInProgress();
    void badReloadChangesNothing();
    void logrotateTurnsTheRecordsOver();
    void checkConfig_data();
    void checkConfig();
    void logReachesTheJournal();
    void unitFile();
};

void TstServeService::systemdHearsTheService()
{
    // Created before the board starts, because its path goes into the board's environment.
    NotifySocket systemd;
    Serve serve(kIni);
    // setProcessEnvironment replaces the whole environment, so the test begins with its own and
    // adds to it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NOTIFY_SOCKET"), systemd.path());
    // In microseconds: a limit of 400 ms. A beat at half of it is the 200 ms expected below.
    env.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000"));
    serve.process.setProcessEnvironment(env);
    serve.start({});
    waitStarted(serve);
    // Ready once the lines listen: the address line is out by then.
    QTRY_VERIFY(systemd.read().contains(QStringLiteral("READY=1\nSTATUS=0 chamadas em curso")));
    // The line clock's beat tells the watchdog every 200 ms.
    QTRY_VERIFY_WITH_TIMEOUT(systemd.count(QStringLiteral("WATCHDOG=1")) >= 4, 3000);
    // No --hangup-after is given, so the call stays up and the later status texts all count one
    // call.
    Call call({QStringLiteral("--to"), serve.uri(1)});
    QTRY_VERIFY_WITH_TIMEOUT(systemd.read().contains(QStringLiteral("STATUS=1 chamada em curso")), 5000);
    // A stopped process is silent, and systemd would restart it.
    serve.signal(SIGSTOP);
    // Leaves time for messages sent just before the stop to arrive, so that they are part of the
    // count taken next.
    QTest::qWait(100);
    const int before = systemd.count(QStringLiteral("WATCHDOG=1"));
    // 800 ms is four beats of 200 ms and twice the watchdog's limit: a process still running would
    // certainly have been counted.
    QTest::qWait(800);
    QCOMPARE(systemd.count(QStringLiteral("WATCHDOG=1")), before);
    serve.signal(SIGCONT);
    QTRY_VERIFY(systemd.count(QStringLiteral("WATCHDOG=1")) > before);
    // A reload is announced with RELOADING=1 and a monotonic time, and finished with another
    // READY=1. The time varies, so only the start of that message is compared.
    serve.signal(SIGHUP);
    QTRY_VERIFY(std::any_of(systemd.read().begin(), systemd.read().end(), [](const QString &m) {
        return m.startsWith(QLatin1String("RELOADING=1\nMONOTONIC_USEC="));
    }));
    // The READY=1 of the start said 0 calls, so this text can only come from the reload, and it
    // must come once.
    QTRY_VERIFY(systemd.read().count(QStringLiteral("READY=1\nSTATUS=1 chamada em curso")) == 1);
    // The call is still up after the first SIGTERM, as the status says. The test doesn't wait for
    // it to end but sends a second SIGTERM, after which the process must exit with status 0.
    serve.signal(SIGTERM);
    QTRY_VERIFY(systemd.read().contains(QStringLiteral("STOPPING=1\nSTATUS=terminando; 1 chamada em curso")));
    serve.signal(SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(serve.done(), 10'000);
    QCOMPARE(serve.process.exitCode(), 0);
}

void TstServeService::prometheusScrapesTheCalls()
{
    if (!have("sipp") || !have("prometheus") || !have("promtool"))
        QSKIP("sipp (sip-tester) and prometheus are needed; the README's test command installs them");
    Serve serve(kIni);
    serve.start({});
    waitStarted(serve);
    Prometheus prometheus;
    QVERIFY2(prometheus.start(metricsPort(serve)), qPrintable(prometheus.output));
    // up becomes 1 with the first scrape that succeeds, so no call is made before the scraping is
    // known to work.
    QTRY_COMPARE_WITH_TIMEOUT(prometheus.query(QStringLiteral("up{job=\"softboard\"}")), 1.0, 10'000);

    // 12 calls held 1.5 s, 3 of them at once; 4 to a port the board lacks.
    Sipp answered, refused;
    // Twelve calls, three at a time, make four rounds of 1.5 s: at least 6 s, or about twelve
    // scrapes, in which to see calls in progress.
    QVERIFY(answered.start(serve.address(),
                           answerCalls({QStringLiteral("-m"), QStringLiteral("12"), QStringLiteral("-l"),
                                        QStringLiteral("3"), QStringLiteral("-r"), QStringLiteral("10"),
                                        QStringLiteral("-d"), QStringLiteral("1500")})));
    QTemporaryDir dir;
    // Port 99 doesn't exist on a board of 8. The scenario expects the 404, so sipp's exit status
    // of 0 means that the refusal came as it should.
    QVERIFY(refused.start(serve.address(), {QStringLiteral("-sf"), refusalScenario(dir, 404), QStringLiteral("-s"),
                                            QStringLiteral("99"), QStringLiteral("-m"), QStringLiteral("4"),
                                            QStringLiteral("-key"), QStringLiteral("pt"), QStringLiteral("0"),
                                            QStringLiteral("-key"), QStringLiteral("codec"), QStringLiteral("PCMU")}));
    // Scraped while the calls go on.
    QTRY_VERIFY_WITH_TIMEOUT(prometheus.query(QStringLiteral("softboard_calls_in_progress")) >= 2, 10'000);
    QCOMPARE(refused.done(), 0);
    QCOMPARE(answered.done(), 0);
    const int calls = answered.count("Successful call");
    QCOMPARE(calls, 12);
    // What Prometheus read back is what sipp did.
    const auto settles = [&](const char *promql, double want) {
        // Prometheus can be a scrape behind the board, so each value is given 5 s to arrive.
        // Comparing doubles exactly is fine here, as these are small whole numbers; a counter that
        // went past the wanted value never matches and fails.
        return QTest::qWaitFor([&] { return prometheus.query(QLatin1String(promql)) == want; }, 5000);
    };
    QVERIFY(settles("softboard_calls_total{direction=\"in\"}", calls));
    QVERIFY(settles("softboard_calls_answered_total{direction=\"in\"}", calls));
    QVERIFY(settles("softboard_calls_ended_total{outcome=\"answered\",ended_by=\"far_end\"}", calls));
    QVERIFY(settles("softboard_calls_refused_total{reason=\"no_such_port\"}", 4));
    QVERIFY(settles("softboard_calls_in_progress", 0));
    // All 8 ports of kIni are free again: the calls left none off the hook.
    QVERIFY(settles("softboard_ports{state=\"on_hook\"}", 8));
    QVERIFY(settles("softboard_sip_responses_total{direction=\"sent\",method=\"INVITE\",code=\"404\"}", 4));
    QVERIFY(settles("softboard_sip_responses_total{direction=\"sent\",method=\"BYE\",code=\"200\"}", calls));
    QVERIFY(settles("softboard_call_setup_seconds_count{direction=\"in\"}", calls));
    // At least 12 + 4 = 16 and not exactly that, since over UDP an unanswered INVITE is sent
    // again.
    QVERIFY(prometheus.query(QStringLiteral("softboard_sip_requests_total{direction=\"received\",method=\"INVITE\"}"))
            >= calls + 4);
    // Each call sent its speech... rather its silence: the board carries a call from its answer.
    QVERIFY(prometheus.query(QStringLiteral("softboard_rtp_packets_sent_total")) >= calls * 50);
    // At least one for each answered call; a call may have a capture of what was sent and another
    // of what was received.
    QVERIFY(prometheus.query(QStringLiteral("softboard_captures_created_total")) >= calls);

    // The page itself, as promtool lints it.
    const auto [status, page] = get(QStringLiteral("http://127.0.0.1:%1/metrics").arg(metricsPort(serve)));
    QCOMPARE(status, 200);
    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(QStandardPaths::findExecutable(QStringLiteral("promtool")),
                   {QStringLiteral("check"), QStringLiteral("metrics")});
    promtool.write(page);
    // promtool reads the page from its standard input until the end of it; without closing the
    // channel it would wait for more until the test timed out.
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(10'000));
    QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());
}

void TstServeService::callRecordsOfWhatCallersDid()
{
    if (!have("sipp"))
        QSKIP("sipp (sip-tester) is needed; the README's test command installs it");
    Serve serve(kIni);
    serve.start({QStringLiteral("--answer-after"), QStringLiteral("2")});   // the second ring, 5 s after the first
    waitStarted(serve);
    QTemporaryDir dir;
    Sipp held, cancelled, refused;
    QVERIFY(held.start(serve.address(), answerCalls({QStringLiteral("-m"), QStringLiteral("3"), QStringLiteral("-l"),
                                                     QStringLiteral("3"), QStringLiteral("-d"),
                                                     QStringLiteral("1000")})));
    // The late answer leaves cancel.xml time to give up its calls while they still ring. Were they
    // answered at once, there would be no unanswered records to check.
    QVERIFY(cancelled.start(serve.address(), {QStringLiteral("-sf"), scenario("cancel.xml"), QStringLiteral("-s"),
                                              QStringLiteral("sipp"), QStringLiteral("-m"), QStringLiteral("2"),
                                              QStringLiteral("-l"), QStringLiteral("2")}));
    QVERIFY(refused.start(serve.address(), {QStringLiteral("-sf"), refusalScenario(dir, 404), QStringLiteral("-s"),
                                            QStringLiteral("99"), QStringLiteral("-m"), QStringLiteral("2"),
                                            QStringLiteral("-key"), QStringLiteral("pt"), QStringLiteral("0"),
                                            QStringLiteral("-key"), QStringLiteral("codec"), QStringLiteral("PCMU")}));
    Call tool({QStringLiteral("--to"), serve.uri(8), QStringLiteral("--dtmf"), QStringLiteral("7"),
               QStringLiteral("--hangup-after"), QStringLiteral("2")});
    // All four callers must have ended before the records are read, since a record is checked for
    // how its call ended.
    QCOMPARE(cancelled.done(), 0);
    QCOMPARE(refused.done(), 0);
    QCOMPARE(held.done(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(tool.done(), 20'000);
    QCOMPARE(tool.process.exitCode(), 0);

    QString fault;
    QList<QJsonObject> cdr;
    // 3 held, 2 cancelled and 1 from the call tool make 6. The assignment inside the macro keeps
    // the list of the last poll for the loop below.
    QTRY_COMPARE_WITH_TIMEOUT((cdr = records(serve.file(QStringLiteral("cdr.json")), &fault)).size(), 6, 5000);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // The refused calls rang no port: no record of theirs (the metrics count them).
    int answeredBySipp = 0, cancelledBySipp = 0;
    // as_const keeps the loop from detaching, and so copying, the list.
    for (const QJsonObject &r : std::as_const(cdr)) {
        const QString from = r.value(QStringLiteral("from")).toString();
        QCOMPARE(r.value(QStringLiteral("direction")).toString(), QStringLiteral("in"));
        QVERIFY(!r.value(QStringLiteral("sip_call_id")).toString().isEmpty());
        QVERIFY(r.value(QStringLiteral("caller_address")).toString().startsWith(QLatin1String("127.0.0.1:")));
        QVERIFY(!r.value(QStringLiteral("ring_time")).isNull());
        QCOMPARE(r.value(QStringLiteral("ended_by")).toString(), QStringLiteral("far_end"));
        // A null answer_time is what marks a call that was never answered; it then has the final
        // SIP code, no duration and no capture.
        if (r.value(QStringLiteral("answer_time")).isNull()) {
            // Given up before the answer: CANCEL, 487.
            ++cancelledBySipp;
            QVERIFY(from.startsWith(QLatin1String("sip:sipp@")));
            QCOMPARE(r.value(QStringLiteral("sip_code")).toInt(), 487);
            QCOMPARE(r.value(QStringLiteral("duration")).toDouble(), 0.0);
            QVERIFY(r.value(QStringLiteral("capture_sent")).isNull());
            continue;
        }
        const double duration = r.value(QStringLiteral("duration")).toDouble();
        QCOMPARE(r.value(QStringLiteral("codec")).toString(), QStringLiteral("PCMU"));
        // The reverse of the cancelled calls: an answered call has no failure code to record.
        QVERIFY(r.value(QStringLiteral("sip_code")).isNull());
        QVERIFY(r.value(QStringLiteral("packets_sent")).toInteger() > 0);
        QVERIFY(QFile::exists(r.value(QStringLiteral("capture_sent")).toString()));
        if (from.startsWith(QLatin1String("sip:sipp@"))) {
            ++answeredBySipp;
            QVERIFY2(std::abs(duration - 1.0) < 0.05, qPrintable(QString::number(duration)));   // sipp's -d
        } else {
            // The call tool: held 2 s from its answer, its key, its audio.
            QVERIFY2(std::abs(duration - 2.0) < 0.05, qPrintable(QString::number(duration)));
            QCOMPARE(r.value(QStringLiteral("port")).toInt(), 8);
            QCOMPARE(r.value(QStringLiteral("keys")).toString(), QStringLiteral("7"));
            QVERIFY(r.value(QStringLiteral("packets_received")).toInteger() > 50);
            QVERIFY(!r.value(QStringLiteral("capture_received")).isNull());
        }
    }
    // With 6 records in all, 3 and 2 here leave exactly one for the call tool's branch, which has
    // no counter of its own.
    QCOMPARE(answeredBySipp, 3);
    QCOMPARE(cancelledBySipp, 2);
}

void TstServeService::callRecordsWholeAfterKill()
{
    if (!have("sipp"))
        QSKIP("sipp (sip-tester) is needed; the README's test command installs it");
    // sipp holds up to 60 calls at once, so 8 ports wouldn't do; 64 leave room for them all.
    Serve serve(QByteArray(kIni).replace("ports=8", "ports=64"));
    serve.start({});
    waitStarted(serve);
    Sipp load;
    // 2000 calls at 300 a second take more than 6 s, so sipp is still calling when the hundredth
    // record is written and the kill lands among calls that are ending.
    QVERIFY(load.start(serve.address(),
                       answerCalls({QStringLiteral("-m"), QStringLiteral("2000"), QStringLiteral("-r"),
                                    QStringLiteral("300"), QStringLiteral("-l"), QStringLiteral("60"),
                                    QStringLiteral("-d"), QStringLiteral("50")})));
    const QString path = serve.file(QStringLiteral("cdr.json"));
    // Counts newlines, and so finished lines only; 0 while the file can't be opened yet.
    const auto written = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(written() >= 100, 15'000);   // and writing more
    // SIGKILL can't be caught, so the board has no chance to write anything out: the file holds
    // just what was written before.
    serve.process.kill();
    serve.process.waitForFinished();
    load.process.kill();
    load.process.waitForFinished();
    QString fault;
    const QList<QJsonObject> cdr = records(path, &fault);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
    // The hundred or more lines counted before the kill must all still be there.
    QVERIFY(cdr.size() >= 100);
}

void TstServeService::reloadWithCallsInProgress()
{
    if (!have("sipp"))
        QSKIP("sipp (sip-tester) is needed; the README's test command installs it");
    // Must repeat kIni's text to the letter: ini() searches for it and would otherwise leave the
    // section unchanged.
    const QByteArray sip = "[sip]\nlisten=127.0.0.1:0\nrtp_ports=40000-59999\n";
    const auto ini = [&](const QByteArray &allow, const QByteArray &password, const QByteArray &rtp,
                         const QByteArray &ports) {
        QByteArray text = QByteArray(kIni).replace("ports=8", "ports=" + ports);
        text.replace(sip, "[sip]\nlisten=127.0.0.1:0\nrtp_ports=" + rtp + "\nallow=" + allow
                              + "\ncaller_password=" + password + "\n");
        return text;
    };
    // 64 ports are for the calls held through the reload, and 2 are to spare for the call made
    // with the new password.
    Serve serve(ini("127.0.0.1/32, 127.0.0.2/32", "velha", "40000-59999", "66"));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("fxo.board.lines.debug=true")); // the answers' lines
    serve.process.setProcessEnvironment(env);
    serve.start({});
    waitStarted(serve);
    const auto inviteFrom = [&](const char *address) {
        ScriptedUa ua(serve.address(), QHostAddress(QLatin1String(address)));
        ua.callId = QByteArray("reload-") + address;
        ua.invite("1", ua.sdp());
        const auto reply = ua.final("INVITE");
        return reply ? reply->status : 0;
    };
    // Checked before the reload so that the 403 afterwards can be put down to the new allow line.
    QCOMPARE(inviteFrom("127.0.0.2"), 401);   // allowed, and challenged

    // 64 calls at 64 a second are all up after about a second and are held for 6 s, which is the
    // time the reload has to happen in.
    Sipp calls;
    QVERIFY(
        calls.start(serve.address(),
                    {QStringLiteral("-sf"), ownScenario("auth-call.xml"), QStringLiteral("-s"), QStringLiteral("sipp"),
                     QStringLiteral("-au"), QStringLiteral("ana"), QStringLiteral("-ap"), QStringLiteral("velha"),
                     QStringLiteral("-m"), QStringLiteral("64"), QStringLiteral("-l"), QStringLiteral("64"),
                     QStringLiteral("-r"), QStringLiteral("64"), QStringLiteral("-d"), QStringLiteral("6000")}));
    const auto offHook = [&] { return serve.errors.count(QStringLiteral("chamada atendida, acomodação")); };
    // The reload waits for the last of the 64 answers, so that each of the calls is in progress
    // when it comes.
    QTRY_COMPARE_WITH_TIMEOUT(offHook(), 64, 10'000);

    // allow narrowed, the callers' password changed, and the ports and RTP ports, which cannot change.
    serve.writeIni(ini("127.0.0.1/32", "nova", "40000-59998", "70"));
    serve.signal(SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(serve.errors.contains(QStringLiteral("SIGHUP: board.ini relido")), 5000);
    QVERIFY2(serve.errors.contains(
                 QStringLiteral("SIGHUP: não mudam com a placa iniciada e seguem como estavam: [board] ports, "
                                "[sip] rtp_ports")),
             qPrintable(serve.errors.right(3000)));

    // The removed address is refused, whatever it sends.
    QCOMPARE(inviteFrom("127.0.0.2"), 403);
    // The old password is refused, the new one taken.
    Sipp old, fresh;
    // The receive timeout limits each wait for a reply to 2 s, so a call that gets no further
    // fails quickly.
    QVERIFY(old.start(serve.address(),
                      {QStringLiteral("-sf"), ownScenario("auth-call.xml"), QStringLiteral("-s"),
                       QStringLiteral("sipp"), QStringLiteral("-au"), QStringLiteral("ana"), QStringLiteral("-ap"),
                       QStringLiteral("velha"), QStringLiteral("-m"), QStringLiteral("1"), QStringLiteral("-d"),
                       QStringLiteral("100"), QStringLiteral("-recv_timeout"), QStringLiteral("2000")}));
    QVERIFY(old.done() != 0);
    // 0 and not -1: sipp ended by itself and printed its table, with no call that went through.
    QCOMPARE(old.count("Successful call"), 0);
    QVERIFY(fresh.start(serve.address(), {QStringLiteral("-sf"), ownScenario("auth-call.xml"), QStringLiteral("-s"),
                                          QStringLiteral("sipp"), QStringLiteral("-au"), QStringLiteral("ana"),
                                          QStringLiteral("-ap"), QStringLiteral("nova"), QStringLiteral("-m"),
                                          QStringLiteral("1"), QStringLiteral("-d"), QStringLiteral("100")}));
    QCOMPARE(fresh.done(), 0);
    // Every call in progress went on to its caller's own BYE.
    QVERIFY(serve.process.state() == QProcess::Running);
    // These callers logged in with the old password, which is no longer valid; their calls must
    // still run to the end.
    QCOMPARE(calls.done(), 0);
    QCOMPARE(calls.count("Successful call"), 64);
    QCOMPARE(calls.count("Failed call"), 0);
}

void TstServeService::badReloadChangesNothing()
{
    Serve serve(kIni);
    serve.start({});
    waitStarted(serve);
    // Noted before the reload, to ask at the same port afterwards.
    const int port = metricsPort(serve);
    serve.writeIni(QByteArray(kIni).replace("[cdr]\nfile=cdr.json\n", "[cdr]\nfile=cdr.json\nrotate=daily\n"));
    serve.signal(SIGHUP);
    QTRY_VERIFY_WITH_TIMEOUT(serve.errors.contains(QStringLiteral("SIGHUP: nada mudou: ")), 5000);
    QVERIFY2(serve.errors.contains(serve.file(QStringLiteral("board.ini"))
                                   + QStringLiteral(", linha 16: chave desconhecida \"rotate\" em [cdr]")),
             qPrintable(serve.errors.right(2000)));
    // The page still answers at its old port, so the rejected file neither closed it nor moved it.
    QCOMPARE(get(QStringLiteral("http://127.0.0.1:%1/metrics").arg(port)).first, 200);
    QVERIFY(serve.process.state() == QProcess::Running);
}

void TstServeService::logrotateTurnsTheRecordsOver()
{
    if (!have("logrotate"))
        QSKIP("logrotate is needed; the README's test command installs it");
    Serve serve(kIni);
    serve.start({});
    waitStarted(serve);
    const QString cdr = serve.file(QStringLiteral("cdr.json"));
    // One complete call, with its record written before the rotation, so that the rotated file has
    // exactly one record.
    Call first({QStringLiteral("--to"), serve.uri(1), QStringLiteral("--hangup-after"), QStringLiteral("1")});
    QTRY_VERIFY_WITH_TIMEOUT(first.done() && QFileInfo(cdr).size() > 0, 10'000);

    // The shipped snippet, for this folder, this user and this process.
    QFile shipped(QStringLiteral(FXO_SERVICE_DIR "/fxo-softboard.logrotate"));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QByteArray snippet = shipped.readAll();
    // What the installed snippet names is exchanged for what this test has: the log folder, the
    // user and the way to reach the process. The su line goes because changing user needs root.
    snippet.replace("/var/log/fxo-console/", QFile::encodeName(serve.dir.path()) + '/')
        .replace("su fxo-softboard fxo-softboard", "")
        .replace("create 0640 fxo-softboard fxo-softboard", "create 0640")
        .replace("systemctl reload fxo-softboard.service",
                 "kill -HUP " + QByteArray::number(serve.process.processId()));
    // replace() says nothing when it finds nothing, so this catches a shipped snippet whose
    // wording no longer matches the replacements above.
    QVERIFY(!snippet.contains("su ") && !snippet.contains("systemctl"));
    QFile conf(serve.file(QStringLiteral("logrotate.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write(snippet);
    conf.close();
    QProcess logrotate;
    logrotate.setProcessChannelMode(QProcess::MergedChannels);
    // -f rotates even though nothing is due yet, and -s keeps logrotate's state in the test's
    // folder and not in the system's.
    logrotate.start(
        QStandardPaths::findExecutable(QStringLiteral("logrotate")),
        {QStringLiteral("-f"), QStringLiteral("-s"), serve.file(QStringLiteral("logrotate.state")), conf.fileName()});
    QVERIFY(logrotate.waitForFinished(10'000));
    QVERIFY2(logrotate.exitCode() == 0, logrotate.readAll().constData());
    // An open file follows its rename, so until the board opens cdr.json again its records would
    // go on into cdr.json.1. That is why the second call waits for the log line saying it was
    // reopened.
    QVERIFY(QFile::exists(cdr + QStringLiteral(".1")));
    QTRY_VERIFY_WITH_TIMEOUT(serve.errors.contains(QStringLiteral("registros de chamadas reabertos")), 5000);
    // The next call's record goes to the new file.
    Call second({QStringLiteral("--to"), serve.uri(2), QStringLiteral("--hangup-after"), QStringLiteral("1")});
    QString fault;
    // The new file has only the second call, and the old one still has only the first: no record
    // is lost, doubled or put in the wrong file.
    QTRY_COMPARE_WITH_TIMEOUT(records(cdr, &fault).size(), 1, 10'000);
    QCOMPARE(records(cdr + QStringLiteral(".1"), &fault).size(), 1);
    QVERIFY(fault.isEmpty());
}

void TstServeService::checkConfig_data()
{
    // The names and types of these columns must match the QFETCH lines in checkConfig.
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says");
    QTest::addRow("valid") << kIni << 0 << "configuração válida";
    QTest::addRow("the board's own key") << QByteArray("[board]\nport=4\n") << 1
                                         << "linha 2: chave desconhecida \"port\" em [board]";
    QTest::addRow("the lines' key") << QByteArray("[lines]\nbackend=sip\n[sip]\nlisten=nowhere\n") << 1 << "linha 4";
    // The file senha is never created, so the fault is in what the key points to and not in the
    // key itself.
    QTest::addRow("a password file nobody wrote")
        << QByteArray("[sip]\ncaller_password_file=senha\n") << 1 << "caller_password_file";
    QTest::addRow("an unknown [metrics] key")
        << QByteArray("[metrics]\nport=9464\n") << 1 << "linha 2: chave desconhecida \"port\" em [metrics]";
    QTest::addRow("a [metrics] listen that is no address")
        << QByteArray("[metrics]\nlisten=todas\n") << 1 << "linha 2, [metrics] listen: \"todas\" não é ENDEREÇO:PORTA";
    QTest::addRow("an unknown [cdr] key")
        << QByteArray("[cdr]\narquivo=x\n") << 1 << "linha 2: chave desconhecida \"arquivo\" em [cdr]";
}

void TstServeService::checkConfig()
{
    QFETCH(QByteArray, ini);
    QFETCH(int, status);
    QFETCH(QString, says);
    Serve serve(ini);
    serve.start({QStringLiteral("--check-config")});
    QTRY_VERIFY_WITH_TIMEOUT(serve.done(), 10'000);
    QCOMPARE(serve.process.exitCode(), status);
    // A valid file is reported in serve.lines and a faulty one in serve.errors, so the expected
    // status decides where to look.
    const QString out = status ? serve.errors : serve.lines.join(QLatin1Char('\n'));
    QVERIFY2(out.contains(serve.file(QStringLiteral("board.ini"))) && out.contains(says), qPrintable(out));
    // Matters for the valid row, whose ini names cdr.json: a board that had really started could
    // have created it.
    QVERIFY(!QFile::exists(serve.file(QStringLiteral("cdr.json"))));   // it started nothing
}

void TstServeService::logReachesTheJournal()
{
    // systemd names the journal's stream in JOURNAL_STREAM: here a file of the test's own.
    Serve serve(kIni);
    const QString stream = serve.file(QStringLiteral("journal"));
    // The file must exist before stat can give its inode; this temporary object creates it and
    // closes it again at the end of the statement.
    QFile(stream).open(QIODevice::WriteOnly);
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(stream).constData(), &st), 0);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The variable has the form device:inode, which lets a program compare it with its own
    // standard error and know whether that is the journal.
    env.insert(QStringLiteral("JOURNAL_STREAM"), QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino));
    serve.process.setProcessEnvironment(env);
    // Standard error goes to the very file named in JOURNAL_STREAM, so the two match. Append keeps
    // what is already there.
    serve.process.setStandardErrorFile(stream, QIODevice::Append);
    serve.start({});
    // waitStarted can't be used here: it looks for the metrics port in serve.errors, which gets
    // nothing while standard error goes to a file.
    QTRY_VERIFY_WITH_TIMEOUT(!serve.address().isEmpty(), 10'000);
    serve.signal(SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(serve.done(), 10'000);
    // Read only after the process has ended, when its log is complete.
    QFile f(stream);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString journal = QString::fromUtf8(f.readAll());
    // Its level first, as the journal reads it; no time, which the journal adds.
    QVERIFY2(journal.contains(QStringLiteral("\n<6>fxo.board: biblioteca iniciada em ")),
             qPrintable(journal.left(2000)));
    // 6 is syslog's number for info. The prefix takes the place of the level written as a word, so
    // that form must not appear too.
    QVERIFY2(!journal.contains(QStringLiteral(" info fxo.board")), qPrintable(journal.left(2000)));
}

void TstServeService::unitFile()
{
    if (!have("systemd-analyze"))
        QSKIP("systemd-analyze (systemd) is needed; the README's test command installs it");
    QTemporaryDir dir;
    QFile shipped(QStringLiteral(FXO_SERVICE_DIR "/fxo-softboard.service"));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    // This build's program in the installed one's place, which verify looks for.
    QFile unit(dir.filePath(QStringLiteral("fxo-softboard.service")));
    // The copy keeps the shipped unit's name, which the pattern for the exposure level looks for.
    QVERIFY(unit.open(QIODevice::WriteOnly));
    unit.write(shipped.readAll().replace("/usr/bin/softboard-serve", QFile::encodeName(program("softboard-serve"))));
    unit.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MANPATH"), QStringLiteral(FXO_MAN_DIR));   // its Documentation=man:softboard-serve(1)
    QProcess verify;
    verify.setProcessEnvironment(env);
    verify.setProcessChannelMode(QProcess::MergedChannels);
    verify.start(QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")),
                 {QStringLiteral("verify"), unit.fileName()});
    QVERIFY(verify.waitForFinished(30'000));
    QVERIFY2(verify.exitCode() == 0, verify.readAll().constData());
    QProcess security;
    security.setProcessChannelMode(QProcess::MergedChannels);
    // Offline, systemd-analyze judges the unit file itself and needs no running systemd that has
    // it loaded.
    security.start(QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")),
                   {QStringLiteral("security"), QStringLiteral("--offline=yes"), unit.fileName()});
    QVERIFY(security.waitForFinished(30'000));
    const QString said = QString::fromUtf8(security.readAll());
    static const QRegularExpression level(
        QStringLiteral("Overall exposure level for fxo-softboard.service: ([0-9.]+)"));
    const auto m = level.match(said);
    QVERIFY2(m.hasMatch(), qPrintable(said));
    // Printed on success too, so the test's log shows the level as it moves within the limit.
    qInfo("systemd-analyze security: %s", qPrintable(m.captured(1)));
    // The scale runs from 0 to 10, and lower is less exposed. A limit of 1.5 leaves 0.4 above the
    // README's figure.
    QVERIFY2(m.captured(1).toDouble() <= 1.5, qPrintable(said));   // README: 1.1
}

// The .moc file is included below because the Q_OBJECT class is defined in this source and not in
// a header; it has to come after the class.
FXO_TEST_GUILESS_MAIN(TstServeService)
#include "tst_serveservice.moc"
