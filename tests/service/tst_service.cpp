// The service's parts alone: its sections of board.ini, the call records' file, the metrics
// page, and what systemd hears.
#include "BoardService.h"
#include "CallRecords.h"
#include "LocalLines.h"
#include "MetricsPage.h"
#include "NotifySocket.h"
#include "ServiceSettings.h"
#include "SipCounters.h"
#include "SoftBoard.h"
#include "SystemdNotify.h"
#include "TestHome.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <prometheus/metric_family.h>

#include <csignal>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// A file that can't be opened reads as empty. The tests here all expect some content, so a missing
// file fails them without a check of its own.
QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The one call that the record tests share. recordHoldsTheCall() compares its values field by
// field, so a change here has to be followed there; the file tests rely on its giving the same
// line each time.
CallEvent endedCall()
{
    CallEvent e;
    e.kind = CallEvent::Kind::Ended;
    e.port = 3;
    e.call = 42;
    // The quote mark in the third one, the SIP Call-ID, has to be escaped in the JSON and come
    // back unchanged.
    e.parties = {QStringLiteral("sip:ana@192.0.2.1"), QStringLiteral("sip:3@192.0.2.9"), QStringLiteral("a\"b@x"),
                 QStringLiteral("192.0.2.1:5070")};
    // Microseconds since 1970: 1,700,000,000 s is 2023-11-14T22:13:20Z. Answered 1.5 s later is
    // 22:13:21.500, and ended 12.345 s after that is 22:13:33.845.
    e.offeredUs = 1'700'000'000'000'000;
    e.answeredUs = e.offeredUs + 1'500'000;
    e.timeUs = e.answeredUs + 12'345'000;
    // With the code at 0 the record's sip_code is expected to be null, not 0.
    e.end = {CallEnd::By::FarEnd, 0, QStringLiteral("o chamador desligou (BYE)"), {}};
    e.end.figures.codec = QStringLiteral("PCMA");
    e.end.figures.packetsSent = 617;
    e.end.figures.bytesReceived = 98'720;
    e.end.figures.lost = 2;
    e.end.figures.jitterMs = 0.5;
    e.keys = QStringLiteral("12#");
    // Just the sent side has a capture, so one record shows both a path and a null for the
    // received one.
    e.sentCapture = QStringLiteral("/var/lib/c/porta03.wav");
    return e;
}

// The test's NOTIFY_SOCKET named in this process's environment while it lives, as systemd
// names it to a service.
struct OwnNotifySocket : NotifySocket {
    // The base is constructed first, so the socket is already bound when the variable names it.
    // Tests declare this before their SystemdNotify, which then finds the variable set and is
    // destroyed before it goes.
    OwnNotifySocket() { qputenv("NOTIFY_SOCKET", QFile::encodeName(path())); }
    // Runs before the base's destructor, so the variable is gone before the socket closes.
    ~OwnNotifySocket() { qunsetenv("NOTIFY_SOCKET"); }
};

} // namespace

// Qt Test runs the private slots in order of declaration; a slot ending in _data fills the table
// for its namesake, which then runs once a row. Environment variables and the file-size limit
// belong to the whole process, so a test that changes them puts them back for those after it.
class TstService : public QObject
{
    Q_OBJECT

private slots:
    void settings_data();
    void settings();
    void recordHoldsTheCall();
    void recordsAreWholeLines();
    void aShortWriteLeavesNoHalfLine();
    void aHalfLineLeftBehindIsCut();
    void reopenFollowsLogrotate();
    void metricsReadTheBoard();
    void metricsServedOverHttp();
    void metricsOnAnAddressInUse();
    void notify();
    void watchdogAtHalfItsTime();
    void sipMessagesCounted_data();
    void sipMessagesCounted();
};

// Where error is set, it is a part of the message to be found, and settings() returns before it
// looks at listen or cdr. The lines named in messages count from 1 over the whole file, section
// headers included.
void TstService::settings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("listen");
    QTest::addColumn<QString>("cdr");    // relative to the file's folder
    QTest::addColumn<QString>("error");  // empty: valid
    QTest::addRow("none: both off") << QByteArray("[board]\nports=2\n") << "" << "" << "";
    QTest::addRow("both on") << QByteArray("[metrics]\nlisten=127.0.0.1:0\n[cdr]\nfile=cdr.json\n")
                             << "127.0.0.1:0"
                             << "cdr.json"
                             << "";
    QTest::addRow("IPv6") << QByteArray("[metrics]\nlisten=[::1]:0\n") << "[::1]:0" << "" << "";
    // A key present without a value must give the same as a key left out.
    QTest::addRow("empty is off") << QByteArray("[metrics]\nlisten=\n[cdr]\nfile=\n") << "" << "" << "";
    QTest::addRow("a name is no address") << QByteArray("[metrics]\nlisten=localhost:0\n") << "" << ""
                                          << "linha 2, [metrics] listen: \"localhost:0\" não é ENDEREÇO:PORTA";
    QTest::addRow("no port") << QByteArray("[metrics]\nlisten=127.0.0.1\n") << "" << "" << "linha 2, [metrics] listen";
    // 70000 is past 65535, the highest port 16 bits can hold.
    QTest::addRow("port too high") << QByteArray("[metrics]\nlisten=127.0.0.1:70000\n") << ""
                                   << ""
                                   << "linha 2, [metrics] listen";
    // "::1:0" is itself a valid IPv6 address, so without brackets nothing tells where the address
    // ends and the port begins.
    QTest::addRow("IPv6 without brackets") << QByteArray("[metrics]\nlisten=::1:0\n") << ""
                                           << ""
                                           << "[metrics] listen";
    QTest::addRow("unknown key in [metrics]") << QByteArray("[metrics]\nport=0\n") << "" << ""
                                              << "linha 2: chave desconhecida \"port\" em [metrics]";
    QTest::addRow("unknown key in [cdr]") << QByteArray("[board]\nports=2\n[cdr]\npath=x\n") << "" << ""
                                          << "linha 4: chave desconhecida \"path\" em [cdr]";
}

void TstService::settings()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, listen);
    QFETCH(QString, cdr);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("board.ini"));
    QFile f(file);
    f.open(QIODevice::WriteOnly);
    f.write(ini);
    // QFile buffers what is written; closing puts it on disk before load() opens the same path.
    f.close();
    // Loading has to succeed in every row, the faulty ones too: mistakes in [metrics] and [cdr]
    // are for ServiceSettings::read() to report.
    const auto board = BoardSettings::load(file, {QStringLiteral("local")}, nullptr);
    QVERIFY(board);
    QString why;
    const auto s = ServiceSettings::read(*board, &why);
    if (!error.isEmpty()) {
        QVERIFY(!s);
        // The message must open with the file's full path and a comma, then hold the row's text
        // anywhere after.
        QVERIFY2(why.startsWith(file + QStringLiteral(", ")) && why.contains(error), qPrintable(why));
        return;
    }
    QVERIFY2(s, qPrintable(why));
    QCOMPARE(s->metricsListen, listen);
    // A relative name is taken from the folder of board.ini, not from the working directory. The
    // empty case stands apart because filePath() of an empty name would give the folder itself.
    QCOMPARE(s->cdrFile, cdr.isEmpty() ? QString() : dir.filePath(cdr));
}

void TstService::recordHoldsTheCall()
{
    const QJsonObject o = QJsonDocument::fromJson(CallRecords::line(endedCall())).object();
    QCOMPARE(o.value(QStringLiteral("call")).toInteger(), 42);
    QCOMPARE(o.value(QStringLiteral("port")).toInt(), 3);
    QCOMPARE(o.value(QStringLiteral("sip_call_id")).toString(), QStringLiteral("a\"b@x"));
    QCOMPARE(o.value(QStringLiteral("from")).toString(), QStringLiteral("sip:ana@192.0.2.1"));
    QCOMPARE(o.value(QStringLiteral("to")).toString(), QStringLiteral("sip:3@192.0.2.9"));
    QCOMPARE(o.value(QStringLiteral("caller_address")).toString(), QStringLiteral("192.0.2.1:5070"));
    QCOMPARE(o.value(QStringLiteral("direction")).toString(), QStringLiteral("in"));
    QCOMPARE(o.value(QStringLiteral("ring_time")).toString(), QStringLiteral("2023-11-14T22:13:20.000Z"));
    QCOMPARE(o.value(QStringLiteral("answer_time")).toString(), QStringLiteral("2023-11-14T22:13:21.500Z"));
    QCOMPARE(o.value(QStringLiteral("end_time")).toString(), QStringLiteral("2023-11-14T22:13:33.845Z"));
    // Seconds from answer to end, 33.845 - 21.500; the 1.5 s of ringing are not in it.
    QCOMPARE(o.value(QStringLiteral("duration")).toDouble(), 12.345);
    QCOMPARE(o.value(QStringLiteral("ended_by")).toString(), QStringLiteral("far_end"));
    QVERIFY(o.value(QStringLiteral("sip_code")).isNull());
    QCOMPARE(o.value(QStringLiteral("reason")).toString(), QStringLiteral("o chamador desligou (BYE)"));
    QCOMPARE(o.value(QStringLiteral("codec")).toString(), QStringLiteral("PCMA"));
    QCOMPARE(o.value(QStringLiteral("srtp")).toBool(), false);
    QCOMPARE(o.value(QStringLiteral("packets_sent")).toInteger(), 617);
    QCOMPARE(o.value(QStringLiteral("bytes_received")).toInteger(), 98'720);
    QCOMPARE(o.value(QStringLiteral("packets_lost")).toInteger(), 2);
    QCOMPARE(o.value(QStringLiteral("jitter_ms")).toDouble(), 0.5);
    QCOMPARE(o.value(QStringLiteral("keys")).toString(), QStringLiteral("12#"));
    QCOMPARE(o.value(QStringLiteral("capture_sent")).toString(), QStringLiteral("/var/lib/c/porta03.wav"));
    QVERIFY(o.value(QStringLiteral("capture_received")).isNull());
    // Never answered: no answer time, no duration.
    CallEvent unanswered = endedCall();
    // Zero stands for never answered. Subtracted as if it were a time, it would give a duration of
    // some 1.7 thousand million seconds, so the record has to treat it apart.
    unanswered.answeredUs = 0;
    // A code other than 0 is written as a number, where the first record had null.
    unanswered.end.code = 487;
    const QJsonObject u = QJsonDocument::fromJson(CallRecords::line(unanswered)).object();
    QVERIFY(u.value(QStringLiteral("answer_time")).isNull());
    QCOMPARE(u.value(QStringLiteral("duration")).toDouble(), 0.0);
    QCOMPARE(u.value(QStringLiteral("sip_code")).toInt(), 487);
    // What a caller wrote comes back as it was: quotes, backslashes, controls, accents.
    CallEvent odd = endedCall();
    odd.parties.from = QStringLiteral("sip:\x1b[31mjo\u00e3o\\\"x\t@192.0.2.1");
    const QByteArray line = CallRecords::line(odd);
    // The raw bytes of ESC and tab may not stand in the line, as JSON forbids control characters
    // inside strings; parsing it must still give back the very same text.
    QVERIFY2(!line.contains('\x1b') && !line.contains('\t'), line.constData());
    QCOMPARE(QJsonDocument::fromJson(line).object().value(QStringLiteral("from")).toString(), odd.parties.from);
}

void TstService::recordsAreWholeLines()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cdr.json"));
    CallRecords records;
    // Not kept for later either: the 100 lines and the count of 100 below would both be off by
    // one.
    records.add(endedCall());   // before a file: nothing
    QVERIFY(records.open(path, nullptr));
    for (int i = 0; i < 100; ++i)
        records.add(endedCall());
    // The file is read back through another handle, so the records have to be flushed out first.
    records.flush();
    const QList<QByteArray> lines = contents(path).split('\n');
    QCOMPARE(lines.size(), 101);   // the last is empty: the file ends with a line's end
    QVERIFY(lines.last().isEmpty());
    // Each line is parsed alone, so a record spread over two lines, or two on one, would fail
    // here.
    for (qsizetype i = 0; i < 100; ++i)
        QVERIFY(QJsonDocument::fromJson(lines[i]).isObject());
    QCOMPARE(records.written(), 100);
}

void TstService::aShortWriteLeavesNoHalfLine()
{
    // Past the process's file-size limit the kernel takes part of a write: as a disk that fills.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cdr.json"));
    CallRecords records;
    QVERIFY(records.open(path, nullptr));
    records.add(endedCall());
    records.flush();
    // The length of one record with its line end. The same call is added each time, so every whole
    // record takes this many bytes.
    const qint64 one = QFileInfo(path).size();
    ::signal(SIGXFSZ, SIG_IGN);
    // The signal is ignored because its default action ends the process; ignored, a write past the
    // limit just fails with EFBIG.
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit limit = before;
    // Room for one record and a half: were one 600 bytes, the limit would be 900 and the second
    // record could get 300 bytes in. Lowering just the soft limit leaves the process free to raise
    // it again.
    limit.rlim_cur = rlim_t(one + one / 2);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    records.add(endedCall());
    records.flush();
    // Put back before the checks: a failing QCOMPARE returns at once, and the tests after this one
    // would be left with the tiny limit.
    setrlimit(RLIMIT_FSIZE, &before);
    // The half that got in has been cut off again, leaving the first record alone in the file.
    QCOMPARE(QFileInfo(path).size(), one);
    QCOMPARE(records.failed(), 1);
    // The next goes on where the last whole line ended.
    records.add(endedCall());
    records.flush();
    QCOMPARE(QFileInfo(path).size(), 2 * one);
    // Three were added but written() counts the two that went in whole; the other is in failed().
    QCOMPARE(records.written(), 2);
}

void TstService::aHalfLineLeftBehindIsCut()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cdr.json"));
    // line() gives the record without its line end, so it is added here to match what the file
    // holds.
    const QByteArray whole = CallRecords::line(endedCall()) + '\n';
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(whole + whole.left(40));   // a machine stopped in the middle of the second line
    f.close();
    CallRecords records;
    QVERIFY(records.open(path, nullptr));
    records.add(endedCall());
    records.flush();
    // The 40 bytes without a line end are gone and the new record starts right after the first.
    // Had they stayed, it would have been glued to them and both lost to a reader.
    QCOMPARE(contents(path), whole + whole);
}

void TstService::reopenFollowsLogrotate()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("cdr.json"));
    CallRecords records;
    QVERIFY(records.open(path, nullptr));
    records.add(endedCall());
    records.flush();
    // Renaming doesn't touch an open descriptor: it stays with the file, now under its new name.
    QVERIFY(QFile::rename(path, path + QStringLiteral(".1")));
    records.add(endedCall());   // still to the file moved away, until reopened
    records.flush();
    QString why;
    QVERIFY2(records.reopen(&why), qPrintable(why));
    records.add(endedCall());
    records.flush();
    // Two in the moved file, from before and after the rename; one in the new file that reopen()
    // made at the old path.
    QCOMPARE(contents(path + QStringLiteral(".1")).count('\n'), 2);
    QCOMPARE(contents(path).count('\n'), 1);
    // The folder "nada" doesn't exist, so this open must fail, and name the path in its message.
    QVERIFY(!records.open(dir.filePath(QStringLiteral("nada/cdr.json")), &why));
    QVERIFY2(why.contains(QStringLiteral("nada/cdr.json")), qPrintable(why));
    QCOMPARE(records.path(), path);   // it goes on where it was
}

void TstService::metricsReadTheBoard()
{
    QTemporaryDir dir;
    SoftBoard board;
    QFile ini(dir.filePath(QStringLiteral("board.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[board]\nports=2\n[audio]\ncapture_folder=c\n");
    ini.close();
    board.LibraryPath(dir.path());
    QCOMPARE(board.StartParlorKit(), 0);
    // Port 1 takes a call and keeps it; port 2 rings and the caller gives up. The figures below
    // follow: 2 calls in, 1 answered and still in progress, one port off hook and one on, 1 ended
    // unanswered by the far end.
    QVERIFY(board.lineSide().offerCall(1));
    QCOMPARE(board.AnswerCall(1, 0), 0);
    QVERIFY(board.lineSide().offerCall(2));
    QVERIFY(board.lineSide().abandonCall(2));
    // Made after the calls, yet expected to show them: the figures have to come from what the
    // board keeps, not from what the page saw happen.
    MetricsPage page(board, nullptr);
    // Collects afresh and gives the first metric of that name that has all the labels asked for;
    // it may have others too, and an empty list matches the first one there is. A histogram gives
    // its number of samples, not their sum. -1 means no such metric.
    const auto value = [&](const std::string &name, const std::vector<std::pair<std::string, std::string>> &labels) {
        for (const prometheus::MetricFamily &f : page.collect()) {
            if (f.name != name)
                continue;
            for (const prometheus::ClientMetric &m : f.metric) {
                bool match = true;
                for (const auto &[k, v] : labels)
                    match = match && std::find_if(m.label.begin(), m.label.end(), [&](const auto &l) {
                                         return l.name == k && l.value == v;
                                     }) != m.label.end();
                if (match)
                    return f.type == prometheus::MetricType::Counter ? m.counter.value
                        : f.type == prometheus::MetricType::Histogram ? double(m.histogram.sample_count)
                                                                       : m.gauge.value;
            }
        }
        return -1.0;
    };
    QCOMPARE(value("softboard_calls_total", {{"direction", "in"}}), 2.0);
    QCOMPARE(value("softboard_calls_answered_total", {{"direction", "in"}}), 1.0);
    QCOMPARE(value("softboard_calls_in_progress", {}), 1.0);
    QCOMPARE(value("softboard_ports", {{"state", "off_hook"}}), 1.0);
    QCOMPARE(value("softboard_ports", {{"state", "on_hook"}}), 1.0);
    QCOMPARE(value("softboard_calls_ended_total", {{"outcome", "unanswered"}, {"ended_by", "far_end"}}), 1.0);
    QCOMPARE(value("softboard_call_setup_seconds", {{"direction", "in"}}), 1.0);
    QCOMPARE(value("softboard_build_info", {{"version", FXO_VERSION}}), 1.0);
    QCOMPARE(value("softboard_sip_requests_total", {}), -1.0);   // no SIP lines, no SIP figures
    const std::string text = page.text();
    QVERIFY(text.find("# TYPE softboard_call_setup_seconds histogram") != std::string::npos);
    // Histogram buckets are cumulative and +Inf takes in every sample, so this is 1 however long
    // the call took to be answered.
    QVERIFY(text.find("softboard_call_setup_seconds_bucket{direction=\"in\",le=\"+Inf\"} 1") != std::string::npos);
}

void TstService::metricsServedOverHttp()
{
    SoftBoard board;
    MetricsPage page(board, nullptr);
    QString why;
    // Port 0 lets the system pick a free one, so tests running side by side don't clash; port()
    // tells which it was.
    QVERIFY2(page.listen(QStringLiteral("127.0.0.1:0"), &why), qPrintable(why));
    QVERIFY(page.port() > 0);
    QNetworkAccessManager http;
    // Waits in qWaitFor() because it runs the event loop, without which the request would never go
    // out. Gives the HTTP status and the body; a status of 0 means no HTTP answer, either after 5
    // s or because the connection failed.
    const auto get = [&](int port, const char *path) {
        QNetworkReply *reply =
            http.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)))));
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 5000))
            return std::pair{0, QByteArray()};
        // Deletion waits for the event loop, so the reply can still be read on the next line.
        reply->deleteLater();
        return std::pair{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    };
    const auto [status, body] = get(page.port(), "/metrics");
    QCOMPARE(status, 200);
    // FXO_VERSION has to be a string literal, since the compiler joins it to its neighbours here.
    QVERIFY(body.contains("softboard_build_info{version=\"" FXO_VERSION "\"} 1"));
    QCOMPARE(get(page.port(), "/").first, 404);
    // Off: nothing listens there any more.
    const int was = page.port();
    // An empty address turns the page off and counts as success, just as an empty listen in
    // board.ini means off.
    QVERIFY(page.listen(QString(), &why));
    QCOMPARE(page.port(), 0);
    // With the connection refused the reply has no status attribute, and an invalid QVariant
    // converts to 0.
    QCOMPARE(get(was, "/metrics").first, 0);
}

void TstService::metricsOnAnAddressInUse()
{
    QTcpServer taken;
    // Never accepts anything: it just holds its port until the test ends, so that the page can't
    // have it.
    QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
    SoftBoard board;
    MetricsPage page(board, nullptr);
    QString why;
    QVERIFY(page.listen(QStringLiteral("127.0.0.1:0"), &why));
    const int before = page.port();
    const QString busy = QStringLiteral("127.0.0.1:%1").arg(taken.serverPort());
    // The page is already listening when this fails, so a version that let go of the old port
    // before it had the new one would be caught below.
    QVERIFY(!page.listen(busy, &why));
    QVERIFY2(why.contains(busy), qPrintable(why));
    QCOMPARE(page.port(), before);   // it serves where it was
}

void TstService::notify()
{
    OwnNotifySocket systemd;
    SystemdNotify n;
    n.ready(QStringLiteral("2 chamadas em curso"));
    n.status(QStringLiteral("3 chamadas em curso"));
    n.reloading();
    n.stopping(QStringLiteral("terminando"));
    n.beat();   // no watchdog asked: nothing
    // Each pass reads again and adds to the list until there are four. A fifth, from beat(), would
    // make the size wrong.
    QTRY_COMPARE(systemd.read().size(), 4);
    QCOMPARE(systemd.messages[0], QStringLiteral("READY=1\nSTATUS=2 chamadas em curso"));
    QCOMPARE(systemd.messages[1], QStringLiteral("STATUS=3 chamadas em curso"));
    // What follows is a clock reading that differs on each run, so just the start can be compared.
    QVERIFY2(systemd.messages[2].startsWith(QStringLiteral("RELOADING=1\nMONOTONIC_USEC=")),
             qPrintable(systemd.messages[2]));
    QCOMPARE(systemd.messages[3], QStringLiteral("STOPPING=1\nSTATUS=terminando"));
}

void TstService::watchdogAtHalfItsTime()
{
    OwnNotifySocket systemd;
    qputenv("WATCHDOG_USEC", "200000");
    // systemd names the process meant to send the beats, here this one.
    qputenv("WATCHDOG_PID", QByteArray::number(::getpid()));
    SystemdNotify n;
    // SystemdNotify has read both when constructed, so they can go at once and not reach another
    // test; the interval checked next must hold without them.
    qunsetenv("WATCHDOG_USEC");
    qunsetenv("WATCHDOG_PID");
    // Half of the 200,000 µs set above, so that one late beat doesn't yet pass the limit.
    QCOMPARE(n.watchdogIntervalUs(), 100'000u);
    QElapsedTimer clock;
    clock.start();
    // Some 22 calls in 450 ms, but at most one message per 100 ms should leave: about five. The
    // check allows 4 to 6 because qWait() may sleep longer than asked.
    while (clock.elapsed() < 450) {   // beats every 20 ms, as the line clock's
        n.beat();
        QTest::qWait(20);
    }
    const QStringList got = systemd.read();
    QVERIFY2(got.size() >= 4 && got.size() <= 6, qPrintable(got.join(QLatin1Char(','))));
    QVERIFY(std::all_of(got.begin(), got.end(), [](const QString &m) { return m == QLatin1String("WATCHDOG=1"); }));
}

// A request is counted by the method on its first line. A response has none there, so its method
// has to come from the CSeq header.
void TstService::sipMessagesCounted_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("method");
    QTest::addColumn<int>("code");   // 0: a request
    QTest::addRow("INVITE") << QByteArray("INVITE sip:1@b SIP/2.0\r\nCSeq: 1 INVITE\r\n\r\n")
                            << int(SipCounters::Invite) << 0;
    QTest::addRow("an unknown method") << QByteArray("SUBSCRIBE sip:1@b SIP/2.0\r\n\r\n") << int(SipCounters::Other)
                                       << 0;
    // SIP methods are case-sensitive, unlike the header names in the rows below.
    QTest::addRow("a method in lower case is another")
        << QByteArray("invite sip:1@b SIP/2.0\r\n\r\n") << int(SipCounters::Other) << 0;
    QTest::addRow("200 to a BYE") << QByteArray("SIP/2.0 200 OK\r\nVia: x\r\nCSeq: 2 BYE\r\n\r\n")
                                  << int(SipCounters::Bye) << 200;
    // Header names may be in any case and may have spaces before the colon; the number between
    // them and the method has to be skipped.
    QTest::addRow("CSeq in any case, spaces") << QByteArray("SIP/2.0 486 Busy Here\r\ncseq :  7   INVITE\r\n\r\n")
                                              << int(SipCounters::Invite) << 486;
    // The empty line ends the headers. No CSeq was found before it, so the response still counts,
    // but under Other.
    QTest::addRow("a CSeq in the body is not the header")
        << QByteArray("SIP/2.0 200 OK\r\nVia: x\r\n\r\nCSeq: 1 INVITE\r\n") << int(SipCounters::Other) << 200;
    QTest::addRow("Call-ID is not CSeq") << QByteArray("SIP/2.0 180 Ringing\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n\r\n")
                                         << int(SipCounters::Invite) << 180;
}

void TstService::sipMessagesCounted()
{
    QFETCH(QByteArray, message);
    QFETCH(int, method);
    QFETCH(int, code);
    SipCounters c;
    // true counts it as sent, false as received. The length is passed along, so the bytes need no
    // terminator.
    c.message(true, reinterpret_cast<const std::uint8_t *>(message.constData()), std::size_t(message.size()));
    if (code)
        QCOMPARE(c.responses[SipCounters::Sent][method][code - SipCounters::MinCode].load(), 1);
    else
        QCOMPARE(c.requests[SipCounters::Sent][method].load(), 1);
    // Nothing else, nor a received one.
    std::int64_t all = 0;
    // Goes through every cell in both directions. The right cell is already known to hold 1, so a
    // total of 1 means that nothing was counted twice or elsewhere.
    for (int d = 0; d < SipCounters::Directions; ++d) {
        for (int m = 0; m < SipCounters::Methods; ++m) {
            all += c.requests[d][m];
            for (int k = 0; k < SipCounters::Codes; ++k)
                all += c.responses[d][m][k];
        }
    }
    QCOMPARE(all, 1);
    // Keep-alives and status lines out of range count nothing.
    for (const char *nothing : {"\r\n\r\n", "SIP/2.0 99 Low\r\n\r\n", "SIP/2.0 7000 High\r\n\r\n", ""})
        c.message(false, reinterpret_cast<const std::uint8_t *>(nothing), std::strlen(nothing));
    // These went in as received, a side the total above had shown to be all zeros.
    for (int m = 0; m < SipCounters::Methods; ++m)
        QCOMPARE(c.requests[SipCounters::Received][m].load(), 0);
}

// The moc file is included below because the Q_OBJECT class is declared in this .cpp and not in a
// header.
FXO_TEST_GUILESS_MAIN(TstService)
#include "tst_service.moc"
