// The control API under load, against softboard-serve as users run it.
//
//   bench_control [--rate R] [--seconds S] [--pause MS]
//     Calls at R a second for S seconds (default 1,000 and 10), from a caller in this program,
//     each hung up by the caller MS ms after the answer (default 200), in two rounds:
//       api:    softboard-serve --control, and a client in this program that answers each ring,
//               says a value, and hangs up when the caller has;
//       script: softboard-serve --say, its own script doing the same.
//     Prints, for each round: the calls that failed, softboard-serve's CPU per call (all its
//     threads, from /proc), and for the api round the client's CPU; then what the API adds per
//     call. Each call presses one key (RFC 4733) 100 ms after its answer: the latency from the
//     INVITE sent to the client's ring event, and from the key's first RTP packet to its key
//     event, p50 and p99.
//
//   bench_control --clients N [--calls C]
//     C calls (default 128) held up while N clients (default 1,000) connect and leave one after
//     the other; softboard-serve's descriptors and resident memory before and after.
#include "ProcessFigures.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QEventLoop>
#include <QWebSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Served::start writes this value into the token file and Client::open sends it as the bearer
// token. Both must use the same bytes, or no client gets in.
constexpr char kToken[] = "token-do-benchmark-0123456789abcdef";

// Microseconds of the system's wall clock. The Callers thread stamps what it sends and the client
// stamps what arrives, and callRound subtracts one from the other, so both sides must take their
// times here.
std::int64_t wallUs()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return std::int64_t(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

// CPU seconds of this whole program. The figure takes in the Callers thread as well as the client
// on the main thread.
double ownCpu()
{
    return processCpu(QCoreApplication::applicationPid());
}

int descriptorsOf(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Runs this thread's event loop until done says so (QTest::qWait sleeps between its turns,
// which would count in every latency measured here).
template<typename Done>
void spinUntil(Done done)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    // The period only bounds how late the end is noticed, since socket events wake the loop as
    // they come. It also means that done is first asked after 5 ms, even when it already holds.
    check.start(5);
    loop.exec();
}

void spinFor(int ms)
{
    QElapsedTimer t;
    t.start();
    spinUntil([&] { return t.elapsed() >= ms; });
}

// Takes the value at index share * n of the sorted copy, rounded down. Of 4 values, 0.5 gives
// index 2, the third; of 10, 0.99 gives 9.9 and so index 9, the last. The min keeps a share of 1
// inside the vector, and an empty vector gives 0.
double percentile(std::vector<double> v, double share)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(share * double(v.size())))];
}

// softboard-serve on a board.ini of its own, with the control API or its own script.
struct Served {
    // Declared before process and so destroyed after it: the folder is removed only once the
    // destructor has ended the program that works in it.
    QTemporaryDir dir;
    QProcess process;
    QString sip, control;

    // Fills the folder, starts the program and returns true only once it has printed its
    // addresses, so sip (and control, when asked for) can be used from then on. False when it
    // can't be launched or prints none within 10 s.
    bool start(const QStringList &args)
    {
        QFile ini(dir.filePath(QStringLiteral("board.ini")));
        ini.open(QIODevice::WriteOnly);
        // Port 0 leaves the choice of the SIP port to the system, so rounds need no fixed free
        // port; the real one is read back from the program's output below.
        ini.write("[board]\nports=1024\n[lines]\nbackend=sip\n"
                  "[sip]\nlisten=127.0.0.1:0\nrtp_ports=20000-59999\nrtp_timeout=0\n"
                  "[audio]\ncapture_folder=capturas\n[log]\nfile=board.log\n[control]\ntoken_file=token\n");
        ini.close();
        QFile token(dir.filePath(QStringLiteral("token")));
        token.open(QIODevice::WriteOnly);
        token.write(kToken);
        token.close();
        token.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QFile::link(QDir(QCoreApplication::applicationDirPath())
                        .filePath(QStringLiteral("../share/fxo-console/board/StockSigs")),
                    dir.filePath(QStringLiteral("StockSigs")));
        // Output goes to files so that each turn of the wait below can open it afresh and read
        // from its first line.
        process.setStandardOutputFile(dir.filePath(QStringLiteral("serve.out")));
        process.setStandardErrorFile(dir.filePath(QStringLiteral("serve.err")));
        process.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("softboard-serve")),
                      QStringList{QStringLiteral("--biblioteca"), dir.path()} + args);
        if (!process.waitForStarted())
            return false;
        const bool wantsControl = args.contains(QStringLiteral("--control"));
        // Line one is the SIP address, line two the control URL. Both fields are set again at each
        // turn until they look complete; without --control the second line isn't waited for.
        return QTest::qWaitFor([&] {
            QFile out(dir.filePath(QStringLiteral("serve.out")));
            out.open(QIODevice::ReadOnly);
            sip = QString::fromUtf8(out.readLine()).trimmed();
            control = QString::fromUtf8(out.readLine()).trimmed();
            return sip.contains(QLatin1Char(':')) && (!wantsControl || control.startsWith(QLatin1String("ws://")));
        }, 10'000);
    }
    ~Served()
    {
        // A second SIGTERM finishes at once, the calls still up with it.
        process.terminate();
        if (!process.waitForFinished(3000))
            process.terminate();
        // For a process that ended within the first wait this returns false at once, and the kill
        // then has nothing to act on. For one that outlasts both signals, the kill ends it before
        // the folder goes.
        if (!process.waitForFinished(10'000)) {
            process.kill();
            process.waitForFinished();
        }
    }
};

// Callers in one thread of this program: an INVITE each at the rate, the ACK of its 200 OK, one
// key by RFC 4733 100 ms after the answer, and a BYE after the pause (none when pause is 0).
class Callers
{
public:
    // One call's progress, where 0 means not yet: status stays 0 until a final response, and a
    // byeAtUs still 0 after the answer means that the caller never hangs up. The Callers thread
    // writes it under m_mutex.
    struct Call {
        std::int64_t invitedUs = 0, answeredUs = 0, keyUs = 0, byeAtUs = 0;
        int status = 0;
        bool keySent = false, byeSent = false;
        QByteArray toTag, contact;
        sockaddr_in media{};
        std::uint16_t seq = 0;
    };

    Callers(const QString &board, int rate, int calls, int pauseMs)
        : m_rate(rate), m_calls(calls), m_pauseMs(pauseMs), m_list(std::size_t(calls))
    {
        const QStringList hostPort = board.split(QLatin1Char(':'));
        m_board.sin_family = AF_INET;
        m_board.sin_port = htons(quint16(hostPort.value(1).toUInt()));
        inet_pton(AF_INET, "127.0.0.1", &m_board.sin_addr);
        m_sip = bound(&m_sipPort);
        m_rtp = bound(&m_rtpPort);
        // One thread both places calls and reads the answers, so a burst of responses has to wait
        // in the kernel meanwhile. The system may grant less than is asked.
        const int size = 4 * 1024 * 1024;
        setsockopt(m_sip, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~Callers()
    {
        // The thread uses both sockets, so it must be joined before they are closed.
        stop();
        ::close(m_sip);
        ::close(m_rtp);
    }
    // To be called once per object: assigning over a std::thread that is still joinable ends the
    // program.
    void start() { m_thread = std::thread([this] { run(); }); }
    // Can be called again, or without a start, because only a joinable thread is joined.
    // clientsBench calls it and the destructor then calls it once more.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    bool done() const { return m_done; }
    // A copy made under the lock, so the main thread can read it while run() goes on changing the
    // original.
    std::vector<Call> calls()
    {
        std::lock_guard lock(m_mutex);
        return m_list;
    }
    // The call's Call-ID, as the ring event names it.
    static QString callId(int i) { return QStringLiteral("bench-%1@127.0.0.1").arg(i); }

private:
    // Binds to port 0 and asks the system which port it gave. The socket is non-blocking because
    // run() reads until nothing is left, and a blocking recv would stop the thread there.
    static int bound(quint16 *port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        *port = ntohs(a.sin_port);
        return fd;
    }
    void send(const QByteArray &message)
    {
        ::sendto(m_sip, message.constData(), std::size_t(message.size()), 0,
                 reinterpret_cast<const sockaddr *>(&m_board), sizeof m_board);
    }
    // The headers that every request shares, without the blank line, so that callers can add their
    // own. The method is part of the Via branch, which gives each request of a call its own
    // transaction: call 7 has z9hG4bK-7-INVITE, z9hG4bK-7-ACK and z9hG4bK-7-BYE. Each arg fills
    // the lowest marker left, so their order must follow the numbers.
    QByteArray common(int i, const char *method, int cseq, const QByteArray &to) const
    {
        return QStringLiteral("Via: SIP/2.0/UDP 127.0.0.1:%1;branch=z9hG4bK-%2-%3;rport\r\n"
                              "From: <sip:bench@127.0.0.1:%1>;tag=f%2\r\nTo: %4\r\nCall-ID: %5\r\nCSeq: %6 %7\r\n"
                              "Max-Forwards: 70\r\n")
                   .arg(m_sipPort)
                   .arg(i)
                   .arg(QLatin1String(method))
                   .arg(QString::fromLatin1(to), callId(i))
                   .arg(cseq)
                   .arg(QLatin1String(method))
            .toLatin1();
    }
    void invite(int i)
    {
        // Every call offers the same RTP port, so one socket serves them all. Payload type 101
        // must stay the one that key() sends.
        const QByteArray sdp =
            QStringLiteral("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=audio %1 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                           "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendrecv\r\n")
                .arg(m_rtpPort)
                .toLatin1();
        const QByteArray to = "<sip:bench@" + QByteArray::number(ntohs(m_board.sin_port)) + ">";
        send("INVITE sip:bench@127.0.0.1:" + QByteArray::number(ntohs(m_board.sin_port)) + " SIP/2.0\r\n"
             + common(i, "INVITE", 1, "<sip:bench@127.0.0.1>") + "Contact: <sip:bench@127.0.0.1:"
             + QByteArray::number(m_sipPort) + ">\r\nContent-Type: application/sdp\r\nContent-Length: "
             + QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp);
        (void)to;
    }
    // For requests after the answer: received() must have filled contact and toTag first. Both
    // callers hold m_mutex, since this reads m_list. An ACK repeats the INVITE's CSeq, 1, and the
    // BYE takes the next, 2.
    void inDialog(int i, const char *method, int cseq)
    {
        Call &c = m_list[std::size_t(i)];
        send(QByteArray(method) + ' ' + c.contact + " SIP/2.0\r\n"
             + common(i, method, cseq, "<sip:bench@127.0.0.1>;tag=" + c.toTag) + "Content-Length: 0\r\n\r\n");
    }
    void key(Call &c)
    {
        // Three packets of the event for 1, the first with the marker: the board tells the key at the first.
        for (int p = 0; p < 3; ++p) {
            // The three packets share one timestamp, which makes them one key press, while the
            // sequence number moves on with each. The last sets the end bit (0x8a against 0x0a).
            // Nothing in a packet names its call; the destination, taken from the call's own SDP
            // answer, does.
            std::uint8_t packet[16] = {0x80, std::uint8_t(101 | (p == 0 ? 0x80 : 0)), std::uint8_t(c.seq >> 8),
                                       std::uint8_t(c.seq), 0, 0, 0x10, 0, 0x12, 0x34, 0x56, 0x78,
                                       1, std::uint8_t(p == 2 ? 0x8a : 0x0a), 0, std::uint8_t(160 * (p + 1))};
            ++c.seq;
            ::sendto(m_rtp, packet, sizeof packet, 0, reinterpret_cast<const sockaddr *>(&c.media), sizeof c.media);
        }
    }
    // Handles one SIP datagram. The number in the Call-ID is the call's index in m_list (bench-12@
    // is call 12), so no lookup table is needed; a message without such an ID, or with one out of
    // range, is dropped.
    void received(const QByteArray &d)
    {
        static const QRegularExpression callIdRe(QStringLiteral("\\r\\nCall-ID:\\s*bench-(\\d+)@"),
                                                 QRegularExpression::CaseInsensitiveOption);
        const QString text = QString::fromLatin1(d);
        const auto m = callIdRe.match(text);
        if (!m.hasMatch())
            return;
        const int i = m.captured(1).toInt();
        if (i < 0 || i >= m_calls)
            return;
        std::lock_guard lock(m_mutex);
        Call &c = m_list[std::size_t(i)];
        // The board hangs up: the 200 OK gives back the headers that tie a response to its
        // request, and byeSent keeps run() from sending a BYE of its own or waiting for this call
        // any longer.
        if (d.startsWith("BYE ")) {
            const qsizetype end = d.indexOf("\r\n\r\n");
            QByteArray ok = "SIP/2.0 200 OK\r\n";
            for (const QByteArray &line : d.left(end).split('\n')) {
                const QByteArray l = line.trimmed().toLower();
                if (l.startsWith("via:") || l.startsWith("from:") || l.startsWith("to:") || l.startsWith("call-id:")
                    || l.startsWith("cseq:"))
                    ok += line.trimmed() + "\r\n";
            }
            send(ok + "Content-Length: 0\r\n\r\n");
            c.byeSent = true;
            return;
        }
        // The response to our BYE ends here too: its CSeq names BYE, not INVITE.
        if (!d.startsWith("SIP/2.0 ") || !text.contains(QLatin1String(" INVITE\r\n")))
            return;
        const int status = d.mid(8, 3).toInt();
        // Provisional responses (100, 180) change nothing, and a repeated final one is ignored, so
        // answeredUs keeps the time of the first.
        if (status < 200 || c.status)
            return;
        c.status = status;
        if (status >= 300)
            return;
        c.answeredUs = wallUs();
        static const QRegularExpression tag(QStringLiteral("\\r\\nTo:[^\\r]*;tag=([^;\\s>]+)"),
                                            QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression contact(QStringLiteral("\\r\\nContact:\\s*<?(sip:[^>;\\s]+)"),
                                                QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression media(QStringLiteral("m=audio (\\d+)"));
        // These must be filled before the ACK below, which is addressed to contact and carries
        // toTag.
        c.toTag = tag.match(text).captured(1).toLatin1();
        c.contact = contact.match(text).captured(1).toLatin1();
        c.media.sin_family = AF_INET;
        c.media.sin_port = htons(quint16(media.match(text).captured(1).toUInt()));
        inet_pton(AF_INET, "127.0.0.1", &c.media.sin_addr);
        // With a pause of 200, a call answered at 5,000,000 us is due to hang up at 5,200,000.
        // With 0 it gets no time, and run() leaves it up.
        c.byeAtUs = m_pauseMs > 0 ? c.answeredUs + std::int64_t(m_pauseMs) * 1000 : 0;
        inDialog(i, "ACK", 1);
    }
    // The thread's loop. Each turn places the INVITEs that are due, waits briefly for SIP, empties
    // both sockets, then sends the keys and BYEs whose time has come. It ends when stopped or when
    // no call is pending.
    void run()
    {
        const std::int64_t start = wallUs();
        int placed = 0;
        char buffer[8192];
        while (!m_stop) {
            const std::int64_t now = wallUs();
            // Call k is due at a fixed time from the start: at 1,000 a second, call 250 at 250,000
            // us. A late turn therefore places several at once and the rate doesn't drift.
            while (placed < m_calls && now >= start + std::int64_t(placed) * 1'000'000 / m_rate) {
                {
                    std::lock_guard lock(m_mutex);
                    m_list[std::size_t(placed)].invitedUs = wallUs();
                }
                invite(placed++);
            }
            // A response wakes it at once; the 1 ms limit keeps INVITEs, keys and BYEs from
            // falling far behind their times when nothing arrives.
            pollfd p{m_sip, POLLIN, 0};
            ::poll(&p, 1, 1);
            ssize_t n;
            while ((n = ::recv(m_sip, buffer, sizeof buffer, 0)) > 0)
                received(QByteArray(buffer, qsizetype(n)));
            // The board's audio is read only to empty the socket, and is dropped.
            while (::recv(m_rtp, buffer, sizeof buffer, 0) > 0) {
            }
            // Taken only after the reading above, because received() locks the same mutex and it
            // isn't recursive.
            std::lock_guard lock(m_mutex);
            bool pending = placed < m_calls;
            for (int i = 0; i < placed; ++i) {
                Call &c = m_list[std::size_t(i)];
                if (c.status == 200 && !c.keySent && now >= c.answeredUs + 100'000) {
                    // Stamped before the sending, so that the latency starts no later than the
                    // first packet.
                    c.keyUs = wallUs();
                    key(c);
                    c.keySent = true;
                }
                if (c.status == 200 && c.byeAtUs && !c.byeSent && now >= c.byeAtUs) {
                    inDialog(i, "BYE", 2);
                    c.byeSent = true;
                }
                // An unanswered call is given up after 5 s and stays at status 0, which callRound
                // counts as failed. An answered call without a byeAtUs isn't waited for, so with
                // pause 0 the thread can end while calls are still up.
                pending = pending || (c.status == 0 && now - c.invitedUs < 5'000'000)
                          || (c.status == 200 && !c.byeSent && c.byeAtUs);
            }
            if (!pending)
                break;
        }
        m_done = true;
    }

    int m_rate, m_calls, m_pauseMs;
    sockaddr_in m_board{};
    int m_sip = -1, m_rtp = -1;
    quint16 m_sipPort = 0, m_rtpPort = 0;
    // Guards m_list, which run() changes and calls() copies from another thread. The list gets its
    // full size in the constructor and never grows.
    std::mutex m_mutex;
    std::vector<Call> m_list;
    std::thread m_thread;
    std::atomic<bool> m_stop{false}, m_done{false};
};

// A client of the API that answers each ring, says a value, hangs up once the far end has, and
// keeps when each ring and key reached it.
struct Client {
    QWebSocket ws;
    int next = 0;
    std::map<QString, std::int64_t> ringUs;             // by Call-ID
    std::map<qint64, QString> callIds;                   // the board's call -> Call-ID
    std::map<QString, std::int64_t> keyUs;
    int refused = 0;
    // When false, the client only notes events and sends no commands, so it can connect beside
    // another that handles the calls.
    bool drive = true;

    bool open(const QString &url)
    {
        QNetworkRequest r{QUrl(url)};
        r.setRawHeader("Authorization", QByteArray("Bearer ") + kToken);
        // Connected before the open, so that no message can arrive unheard. The lambda keeps this,
        // so a Client must stay where it is once opened.
        QObject::connect(&ws, &QWebSocket::textMessageReceived, &ws, [this](const QString &t) { message(t); });
        ws.open(r);
        return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState; }, 5000);
    }
    // more is pasted into the JSON as it is, so it must begin with a comma. Nothing waits for the
    // reply; message() counts the refusals.
    void send(const char *op, int port, const char *more = "")
    {
        ws.sendTextMessage(QStringLiteral("{\"id\":%1,\"op\":\"%2\",\"port\":%3%4}")
                               .arg(++next)
                               .arg(QLatin1String(op))
                               .arg(port)
                               .arg(QLatin1String(more)));
    }
    void message(const QString &text)
    {
        // Taken before the parsing, whose cost would otherwise be part of the latency.
        const std::int64_t now = wallUs();
        const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString event = m.value(QLatin1String("event")).toString();
        const int port = m.value(QLatin1String("port")).toInt();
        // A message without an event is the reply to a command. Every refusal is counted, but only
        // the first five are printed.
        if (event.isEmpty()) {
            if (!m.value(QLatin1String("ok")).toBool()) {
                if (refused++ < 5)
                    std::fprintf(stderr, "refused: %s\n", qPrintable(text));
            }
        } else if (event == QLatin1String("ring")) {
            const QString id = m.value(QLatin1String("call_id")).toString();
            ringUs[id] = now;
            callIds[m.value(QLatin1String("call")).toInteger()] = id;
            if (drive) {
                send("answer", port);
                send("say", port, ",\"kind\":\"money\",\"value\":\"12,34\"");
            }
        } else if (event == QLatin1String("key")) {
            // A key event gives the board's call number, so the Call-ID comes from what the ring
            // stored. A number with no ring before it falls under an empty Call-ID, which
            // callRound never looks up.
            keyUs[callIds[m.value(QLatin1String("call")).toInteger()]] = now;
        } else if (event == QLatin1String("ended")
                   && m.value(QLatin1String("by")).toString() == QLatin1String("far_end") && drive) {
            send("hangup", port);
        }
    }
};

// The CPU figures are in seconds for the whole round. A failed of -1 means that the round couldn't
// run at all, which callsBench tells apart from failed calls.
struct Round {
    int failed = 0;
    double boardCpu = 0, clientCpu = 0;
    std::vector<double> ringMs, keyMs;
};

// Runs one round against a softboard-serve of its own. The order of the locals matters at the end:
// callers goes first and stops its thread, then the client, then the served program.
Round callRound(bool api, int rate, int seconds, int pauseMs)
{
    Round r;
    Served served;
    const QStringList args = api ? QStringList{QStringLiteral("--control"), QStringLiteral("127.0.0.1:0")}
                                 : QStringList{QStringLiteral("--say"), QStringLiteral("money:12,34")};
    if (!served.start(args)) {
        std::fprintf(stderr, "softboard-serve did not start\n");
        r.failed = -1;
        return r;
    }
    Client client;
    client.drive = api;
    if (api && !client.open(served.control)) {
        std::fprintf(stderr, "the control API did not take the client\n");
        r.failed = -1;
        return r;
    }
    spinFor(300);
    const int calls = rate * seconds;
    Callers callers(served.sip, rate, calls, pauseMs);
    // Only the difference from these readings is kept, so the CPU spent on starting up isn't
    // charged to the calls.
    const double board0 = processCpu(served.process.processId()), own0 = ownCpu();
    callers.start();
    spinUntil([&] { return callers.done(); });
    // Gives the last events and hangups time to arrive, and their CPU time to be counted, before
    // the second readings.
    spinFor(300);
    r.boardCpu = processCpu(served.process.processId()) - board0;
    r.clientCpu = ownCpu() - own0;
    for (const Callers::Call &c : callers.calls())
        r.failed += c.status == 200 ? 0 : 1;
    if (api) {
        const std::vector<Callers::Call> list = callers.calls();
        for (int i = 0; i < calls; ++i) {
            const Callers::Call &c = list[std::size_t(i)];
            // Matches the two sides by Call-ID. A call whose ring never came adds no latency, so
            // the percentiles cover only the rings seen; the count printed beside them shows how
            // many.
            const auto ring = client.ringUs.find(Callers::callId(i));
            if (ring != client.ringUs.end())
                r.ringMs.push_back(double(ring->second - c.invitedUs) / 1000.0);
            const auto key = client.keyUs.find(Callers::callId(i));
            if (key != client.keyUs.end() && c.keySent)
                r.keyMs.push_back(double(key->second - c.keyUs) / 1000.0);
        }
        // Refused commands are added to the failed calls, so one call can count more than once.
        r.failed += client.refused;
    }
    return r;
}

int callsBench(int rate, int seconds, int pauseMs)
{
    const int calls = rate * seconds;
    const Round api = callRound(true, rate, seconds, pauseMs);
    const Round script = callRound(false, rate, seconds, pauseMs);
    if (api.failed < 0 || script.failed < 0)
        return 1;
    // Seconds of a round to milliseconds a call: 5 s over 10,000 calls is 0.5 ms. The max avoids a
    // division by zero when no calls were asked for.
    const auto perCall = [calls](double cpu) { return 1000.0 * cpu / std::max(calls, 1); };
    std::printf("%d calls at %d a second, %d ms each, one key each:\n", calls, rate, pauseMs);
    std::printf("  api:    failed %d; softboard-serve %.3f ms CPU a call; the client %.3f ms a call\n", api.failed,
                perCall(api.boardCpu), perCall(api.clientCpu));
    std::printf("  script: failed %d; softboard-serve %.3f ms CPU a call\n", script.failed, perCall(script.boardCpu));
    std::printf("  the API adds %.3f ms CPU a call to softboard-serve (%.0f%%)\n",
                perCall(api.boardCpu - script.boardCpu),
                script.boardCpu > 0 ? 100.0 * (api.boardCpu - script.boardCpu) / script.boardCpu : 0.0);
    std::printf("  INVITE sent -> ring event: p50 %.2f ms, p99 %.2f ms (%zu calls)\n", percentile(api.ringMs, 0.5),
                percentile(api.ringMs, 0.99), api.ringMs.size());
    std::printf("  key's first RTP packet -> key event: p50 %.2f ms, p99 %.2f ms (%zu keys)\n",
                percentile(api.keyMs, 0.5), percentile(api.keyMs, 0.99), api.keyMs.size());
    return api.failed == 0 && script.failed == 0 ? 0 : 1;
}

int clientsBench(int clients, int calls)
{
    Served served;
    if (!served.start({QStringLiteral("--control"), QStringLiteral("127.0.0.1:0")})) {
        std::fprintf(stderr, "softboard-serve did not start\n");
        return 1;
    }
    // One client answers the held calls.
    Client holder;
    if (!holder.open(served.control))
        return 1;
    holder.drive = true;
    // A pause of 0 means that these callers never hang up, so the calls stay up while the clients
    // come and go.
    Callers callers(served.sip, 200, calls, 0);
    callers.start();
    // At 200 a second a call takes 5 ms to place, and 2 s more are left for the answers: 2,640 ms
    // for 128 calls. The wait runs the event loop, without which holder couldn't answer.
    QTest::qWait(calls * 5 + 2000);
    const qint64 pid = served.process.processId();
    const int fd0 = descriptorsOf(pid);
    const long kb0 = residentKb(QString::number(pid));
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < clients; ++i) {
        Client c;
        // Only holder may act on the held calls; a passing client that drove them too would send
        // commands for the same ports.
        c.drive = false;
        if (!c.open(served.control)) {
            std::fprintf(stderr, "client %d could not connect\n", i);
            return 1;
        }
        // Closing takes some turns of the event loop, so the wait that follows lets it finish
        // before the client is destroyed and the next one connects.
        c.ws.close();
        (void)QTest::qWaitFor([&c] { return c.ws.state() == QAbstractSocket::UnconnectedState; }, 2000);
    }
    // Leaves the program time to release what the last clients used before it is measured again.
    QTest::qWait(1000);
    const int fd1 = descriptorsOf(pid);
    const long kb1 = residentKb(QString::number(pid));
    int up = 0;
    for (const Callers::Call &c : callers.calls())
        up += c.status == 200 ? 1 : 0;
    std::printf(
        "%d clients came and went in %.1f s while %d of %d calls were up: softboard-serve's descriptors %d -> %d, "
        "resident %ld -> %ld kB (%+ld kB)\n",
        clients, double(wall.elapsed()) / 1000.0, up, calls, fd0, fd1, kb0, kb1, kb1 - kb0);
    callers.stop();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The control API under load, against softboard-serve."));
    parser.addHelpOption();
    const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("calls a second"), QStringLiteral("R"),
                                  QStringLiteral("1000"));
    const QCommandLineOption seconds(QStringLiteral("seconds"), QStringLiteral("seconds of calls"), QStringLiteral("S"),
                                     QStringLiteral("10"));
    const QCommandLineOption pause(QStringLiteral("pause"), QStringLiteral("ms from the answer to the caller's BYE"),
                                   QStringLiteral("MS"), QStringLiteral("200"));
    const QCommandLineOption clients(QStringLiteral("clients"), QStringLiteral("clients that come and go"),
                                     QStringLiteral("N"));
    const QCommandLineOption calls(QStringLiteral("calls"), QStringLiteral("calls held meanwhile"), QStringLiteral("C"),
                                   QStringLiteral("128"));
    parser.addOptions({rate, seconds, pause, clients, calls});
    parser.process(app);
    // Giving --clients chooses the second benchmark, which reads only --calls besides; --rate,
    // --seconds and --pause matter only without it.
    if (parser.isSet(clients))
        return clientsBench(parser.value(clients).toInt(), parser.value(calls).toInt());
    return callsBench(parser.value(rate).toInt(), parser.value(seconds).toInt(), parser.value(pause).toInt());
}
