/*
 * Serves a WebSocket API from one worker thread that owns the sockets and clients, while the
 * public class only forwards calls to it. A connection goes from accept() to examine(), which
 * peeks at the HTTP request and either answers with an error or hands the socket to the WebSocket
 * server; upgraded() then makes it a client. Its commands enter by received() and are answered by
 * send(). Board events come the other way: queue() stores them under a mutex and drainEvents()
 * sends them out in batches. While the server runs, a client leaves m_clients through gone()
 * alone, called from the event loop.
 */
#include "ControlServer.h"

#include "ControlCommands.h"
#include "RateLimit.h"
#include "SoftBoard.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>
#include <deque>
#include <mutex>
#include <map>
#include <memory>

Q_LOGGING_CATEGORY(lcControl, "fxo.board.control", QtInfoMsg)

namespace {

constexpr int kHeadBytes = 8192;          // the upgrade's request, headers and all
constexpr int kHeadMs = 5000;             // to send it in
constexpr int kMaxHandshaking = 64;       // connections not yet upgraded
constexpr int kCloseWaitMs = 2000;        // for a closed client to go
constexpr int kSendBuffer = 256 * 1024;   // the kernel's part of a client's queue
constexpr std::size_t kMaxEvents = 65'536;   // waiting for this thread; past it, events are lost and said
constexpr std::size_t kEventBatch = 256;     // served before the sockets are written again

// Brackets set an IPv6 address apart from its port: ::1 with port 5000 gives [::1]:5000.
QString peerOf(const QAbstractSocket *s)
{
    const QHostAddress a = s->peerAddress();
    const QString host =
        a.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("[%1]").arg(a.toString()) : a.toString();
    return QStringLiteral("%1:%2").arg(host).arg(s->peerPort());
}

// Whether two secrets are equal, in a time that does not tell how much of them matched.
bool sameSecret(const QByteArray &a, const QByteArray &b)
{
    // Hashing first makes both sides 32 bytes long, so the loop runs the same number of times
    // whatever the lengths given, and x and y can share one index.
    const QByteArray x = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray y = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char diff = 0;
    // There is no early exit: differences gather in diff, which stays 0 only if the digests agree
    // in each byte.
    for (qsizetype i = 0; i < x.size(); ++i)
        diff |= static_cast<unsigned char>(x[i] ^ y[i]);
    return diff == 0;
}

// Monotonic nanoseconds since the first call, so a change of the system's date does not disturb
// the spacing of the refusal log lines. Only differences between two values mean anything.
std::int64_t nowNs()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.nsecsElapsed();
}

} // namespace

// Lives on ControlServer's thread. Clients, sockets and counters are touched only there and so
// need no lock; the exceptions are queue(), which takes m_eventsMutex, and the atomic clientCount.
// The constructor still runs on the creator's thread, which is why the servers are made in
// listen() instead.
class ControlServer::Worker : public QObject
{
public:
    Worker(SoftBoard &board, const ControlSettings &settings, const QString &recordFolder)
        : m_board(board), m_settings(settings), m_commands(board, recordFolder)
    {
    }

    bool listen(QString *error);
    void stop();
    // From the board's threads, the board's lock held: only queues the event.
    void queue(const CallEvent &e);
    QString address() const { return m_address; }
    std::atomic<int> clientCount{0};

private:
    struct Client {
        QWebSocket *ws = nullptr;
        QPointer<QTcpSocket> socket;   // what it writes on: its backlog
        QString peer;
        std::map<std::int16_t, std::uint64_t> taken;   // port -> the call it took there
        // Set once, by shut() or stop(). From then on the client's messages are ignored and
        // nothing more is sent to it, but it stays in m_clients, and counts against max_clients,
        // until gone().
        bool closing = false;
    };

    void accept();
    void examine(QTcpSocket *socket);
    void reject(QTcpSocket *socket, int status, const char *reason, const QByteArray &headers = {});
    void upgraded();
    void received(Client *client, const QString &text);
    void send(Client *client, const QByteArray &json);
    void shut(Client *client, QWebSocketProtocol::CloseCode code, const QString &why);
    void gone(QWebSocket *ws);
    void drainEvents();
    void event(const CallEvent &e);

    SoftBoard &m_board;
    const ControlSettings m_settings;
    ControlCommands m_commands;
    QTcpServer *m_server = nullptr;
    QWebSocketServer *m_ws = nullptr;   // only upgrades: the connections come through m_server
    QString m_address;
    int m_handshaking = 0;
    std::vector<QPointer<QTcpSocket>> m_handedOver;   // upgraded by m_ws, not yet its clients
    std::map<QWebSocket *, std::unique_ptr<Client>> m_clients;
    RateLimit m_refusals;
    std::mutex m_eventsMutex;          // what follows: the board's threads add, this one takes
    std::deque<CallEvent> m_events;
    // m_scheduled is true whenever events are waiting, meaning a drainEvents() is posted or
    // running, so at most one is pending. m_overflowed tells the next drain that events were
    // dropped.
    bool m_scheduled = false, m_overflowed = false;
};

// Runs on the worker's thread through start(). On failure it returns false with the reason in
// error, which must not be null.
bool ControlServer::Worker::listen(QString *error)
{
    if (m_settings.secure()) {
        auto *ssl = new QSslServer(this);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        QFile certificate(m_settings.tlsCertificate), key(m_settings.tlsKey);
        if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("[control] tls_certificate ou tls_key ilegível");
            return false;
        }
        const QList<QSslCertificate> chain = QSslCertificate::fromData(certificate.readAll(), QSsl::Pem);
        if (chain.isEmpty()) {
            *error = QStringLiteral("[control] tls_certificate: nenhum certificado PEM em %1")
                         .arg(m_settings.tlsCertificate);
            return false;
        }
        const QByteArray keyPem = key.readAll();
        // The key's algorithm has to be named when loading it, so RSA is tried and then EC; a null
        // key means the PEM did not parse as that kind.
        QSslKey usable(keyPem, QSsl::Rsa, QSsl::Pem);
        if (usable.isNull())
            usable = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
        if (usable.isNull()) {
            *error = QStringLiteral("[control] tls_key: nenhuma chave PEM (RSA ou EC) em %1").arg(m_settings.tlsKey);
            return false;
        }
        // The first certificate in the file is presented as the server's own, so it must come
        // before the intermediates and must be the one tls_key belongs to.
        tls.setLocalCertificate(chain.first());
        tls.setLocalCertificateChain(chain);
        tls.setPrivateKey(usable);
        tls.setProtocol(QSsl::TlsV1_2OrLater);
        // Clients are not asked for a certificate: they prove themselves with the token, in
        // examine().
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->setSslConfiguration(tls);
        // Covers the TLS handshake alone. QSslServer offers a connection only once it is
        // encrypted, and accept() then starts its own deadline, so a TLS client can take up to 5 s
        // for each of the two stages.
        ssl->setHandshakeTimeout(kHeadMs);
        m_server = ssl;
    } else {
        m_server = new QTcpServer(this);
    }
    // Made here, on the thread it serves.
    m_ws = new QWebSocketServer(QStringLiteral("softboard"), QWebSocketServer::NonSecureMode, this);
    m_server->setMaxPendingConnections(kMaxHandshaking);
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &Worker::accept);
    if (!m_server->listen(m_settings.address, m_settings.port)) {
        *error = QStringLiteral("API de controle em %1: %2").arg(m_settings.listenText(), m_server->errorString());
        return false;
    }
    // m_settings is const and may hold port 0, so the port really bound goes into a copy, used
    // only to write the address.
    ControlSettings bound = m_settings;
    bound.port = m_server->serverPort();
    m_address = bound.listenText();
    connect(m_ws, &QWebSocketServer::newConnection, this, &Worker::upgraded);

    qCInfo(lcControl).noquote() << QStringLiteral(
                                       "API de controle em %1://%2/ (até %3 clientes; ao sair um cliente, %4)")
                                       .arg(m_settings.secure() ? QStringLiteral("wss") : QStringLiteral("ws"),
                                            m_address)
                                       .arg(m_settings.maxClients)
                                       .arg(m_settings.onDisconnect == ControlSettings::OnDisconnect::HangUp
                                                ? QStringLiteral("suas chamadas são desligadas")
                                                : QStringLiteral("suas chamadas seguem"));
    return true;
}

void ControlServer::Worker::stop()
{
    // A close may say the client is gone at once, which takes it out of m_clients.
    std::vector<QPointer<QWebSocket>> open;
    for (auto &[ws, client] : m_clients) {
        // Marked before any close, so a message or event handled meanwhile does nothing for these
        // clients.
        client->closing = true;
        open.emplace_back(ws);
    }
    for (const QPointer<QWebSocket> &ws : open) {
        if (ws)
            ws->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("a placa terminou"));
    }
    // The thread ends after this: nothing queued for the clients will run.
    for (const QPointer<QWebSocket> &ws : open)
        delete ws.data();
    // A gone() still queued for one of these sockets finds no entry and returns without touching
    // the deleted pointer.
    m_clients.clear();
    clientCount = 0;
    if (m_server)
        m_server->close();
    if (m_ws)
        m_ws->close();
}

void ControlServer::Worker::accept()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (m_handshaking >= kMaxHandshaking) {
            // Past the limit the connection is cut without an HTTP answer.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_handshaking;
        socket->setParent(this);
        // What waits for a client is bounded on both sides of the kernel.
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, kSendBuffer);
        // An event goes out as it happens, not when the last one is acknowledged (Nagle).
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { examine(socket); });
        // The socket itself is the receiver here and for the deadline below, so disconnecting its
        // signals from the worker leaves both in force.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this] { --m_handshaking; });
        auto *deadline = new QTimer(socket);
        deadline->setObjectName(QStringLiteral("deadline"));
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
        // Runs from the accept and is not restarted by incoming bytes, so a request trickling in
        // slowly is cut at 5 s all the same.
        deadline->start(kHeadMs);
        // Bytes that arrived before readyRead was connected would give no signal of their own, and
        // a client that has sent its whole request sends nothing more until answered.
        if (socket->bytesAvailable())
            examine(socket);
    }
}

// Answers with an empty body and ends the connection. Each entry in headers must bring its own
// \r\n, since the fixed headers follow directly.
void ControlServer::Worker::reject(QTcpSocket *socket, int status, const char *reason, const QByteArray &headers)
{
    socket->disconnect(this);
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n" + headers
                  + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    // Closes only after the pending answer is written, where abort() would discard it. If that
    // stalls, the deadline from accept() still cuts the socket off.
    socket->disconnectFromHost();
}

// Called again for each arrival of bytes until the head is complete, each time from its beginning.
// It ends by waiting for more, rejecting, or handing the socket over.
void ControlServer::Worker::examine(QTcpSocket *socket)
{
    // The request is only looked at here; the WebSocket server reads it again.
    const QByteArray head = socket->peek(kHeadBytes);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        // The blank line must lie within the first 8192 bytes. A shorter head without it is merely
        // incomplete, and the next readyRead tries again.
        if (head.size() >= kHeadBytes)
            reject(socket, 431, "Request Header Fields Too Large");
        return;
    }
    // Splitting at \n leaves a \r at the end of each line, which trimmed() removes.
    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    QByteArray token, upgrade;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // The scheme and its space are 7 characters in any case: "Bearer abc" gives the token
        // "abc". A bare "Bearer" is too short and leaves the token empty, which counts as none
        // given.
        if (name == "authorization" && value.size() > 7 && value.left(7).toLower() == "bearer ")
            token = value.mid(7).trimmed();
        else if (name == "upgrade")
            upgrade = value.toLower();
    }
    const QString peer = peerOf(socket);
    // Checked before method and path, so a complete request without the right token gets 401
    // whatever else it asks for. With no token configured nothing matches, since an empty one is
    // turned away first.
    if (token.isEmpty() || !sameSecret(token, m_settings.token.toUtf8())) {
        std::int64_t since = 0;
        // admit() decides only whether this refusal is logged; the 401 is sent either way.
        if (m_refusals.admit(socket->peerAddress().toString(), nowNs(), &since))
            qCWarning(lcControl).noquote()
                << QStringLiteral("API de controle: %1 recusado com 401 (%2)%3")
                       .arg(peer, token.isEmpty() ? QStringLiteral("sem token") : QStringLiteral("token errado"))
                       .arg(since > 1 ? QStringLiteral("; %1 recusas desta origem desde a última linha").arg(since)
                                      : QString());
        return reject(socket, 401, "Unauthorized", "WWW-Authenticate: Bearer realm=\"softboard\"\r\n");
    }
    if (request.size() < 3 || request[0] != "GET")
        return reject(socket, 405, "Method Not Allowed", "Allow: GET\r\n");
    // The target must be exactly "/": with a query added, as in "/?a=1", it is a 404.
    if (request[1] != "/")
        return reject(socket, 404, "Not Found");
    if (upgrade != "websocket")
        return reject(socket, 426, "Upgrade Required", "Upgrade: websocket\r\n");
    // Clients being closed still count here, so a place becomes free only when gone() has run.
    if (int(m_clients.size()) >= m_settings.maxClients) {
        qCWarning(lcControl).noquote() << QStringLiteral("API de controle: %1 recusado com 503: já há %2 clientes "
                                                         "([control] max_clients)")
                                              .arg(peer)
                                              .arg(m_clients.size());
        return reject(socket, 503, "Service Unavailable", "Retry-After: 5\r\n");
    }
    // From here the WebSocket server reads the socket. This drops the readyRead handler and also
    // the one on destroyed, so the count is lowered by hand on the next line.
    socket->disconnect(this);
    --m_handshaking;
    // Left in place, the deadline would abort an upgraded client 5 s after it connected.
    delete socket->findChild<QTimer *>(QStringLiteral("deadline"));
    // Noted before handleConnection(), so that upgraded() can find it. A QPointer turns null by
    // itself if the socket is destroyed without becoming a client.
    m_handedOver.emplace_back(socket);
    m_ws->handleConnection(socket);
}

// Turns each finished upgrade into a Client and connects its signals.
void ControlServer::Worker::upgraded()
{
    while (QWebSocket *ws = m_ws->nextPendingConnection()) {
        auto client = std::make_unique<Client>();
        client->ws = ws;
        client->peer = QStringLiteral("%1:%2").arg(ws->peerAddress().toString()).arg(ws->peerPort());
        // The socket it came on, to see how much waits to be written.
        for (auto it = m_handedOver.begin(); it != m_handedOver.end();) {
            if (!*it) {
                it = m_handedOver.erase(it);
            } else if ((*it)->peerAddress() == ws->peerAddress() && (*it)->peerPort() == ws->peerPort()) {
                client->socket = *it;
                it = m_handedOver.erase(it);
            } else {
                ++it;
            }
        }
        ws->setMaxAllowedIncomingMessageSize(MaxMessageBytes);
        ws->setMaxAllowedIncomingFrameSize(MaxMessageBytes);
        // The handlers keep this bare pointer. Moving the unique_ptr into the map does not move
        // the Client, so it holds until gone() or stop() drops the entry.
        Client *c = client.get();
        connect(ws, &QWebSocket::textMessageReceived, this, [this, c](const QString &text) { received(c, text); });
        connect(ws, &QWebSocket::binaryMessageReceived, this, [this, c](const QByteArray &) {
            shut(c, QWebSocketProtocol::CloseCodeDatatypeNotSupported,
                 QStringLiteral("mensagens são texto: um objeto JSON cada"));
        });
        // Queued: a close made while the clients are gone through must not take one out under it.
        connect(ws, &QWebSocket::disconnected, this, [this, ws] { gone(ws); }, Qt::QueuedConnection);
        m_clients.emplace(ws, std::move(client));
        clientCount = int(m_clients.size());
        qCInfo(lcControl).noquote()
            << QStringLiteral("API de controle: cliente %1 conectado (%2 agora)").arg(c->peer).arg(m_clients.size());
    }
}

void ControlServer::Worker::received(Client *client, const QString &text)
{
    if (client->closing)
        return;
    ControlCommands::Taken taken;
    const QJsonObject reply = m_commands.run(text.toUtf8(), &taken);
    // A nonzero port means the command took a call. A later call on the same port replaces the
    // earlier: after call 41 and then 57 on port 3, only 57 is remembered.
    if (taken.port)
        client->taken[taken.port] = taken.call;
    send(client, QJsonDocument(reply).toJson(QJsonDocument::Compact));
}

// May end in shut(), so client can be closing on return. It is never removed here, which lets
// event() call this while looping over m_clients.
void ControlServer::Worker::send(Client *client, const QByteArray &json)
{
    if (client->closing)
        return;
    client->ws->sendTextMessage(QString::fromUtf8(json));
    // A client that does not read never holds the board: past the queue's bound it is let go.
    if (client->socket && client->socket->bytesToWrite() > qint64(m_settings.queueKb) * 1024)
        shut(client, QWebSocketProtocol::CloseCodePolicyViolated,
             QStringLiteral("o cliente não lê os eventos (%1 KB à espera)").arg(client->socket->bytesToWrite() / 1024));
}

void ControlServer::Worker::shut(Client *client, QWebSocketProtocol::CloseCode code, const QString &why)
{
    if (client->closing)
        return;
    client->closing = true;
    qCWarning(lcControl).noquote()
        << QStringLiteral("API de controle: cliente %1 fechado (%2): %3").arg(client->peer).arg(int(code)).arg(why);
    QWebSocket *ws = client->ws;
    // A close frame has room for 123 bytes of UTF-8 reason. 100 characters fit as long as no more
    // than 23 of them are two-byte letters, such as the accented ones here.
    ws->close(code, why.left(100));
    // One that does not take its close either is cut off.
    QTimer::singleShot(kCloseWaitMs, ws, [ws] { ws->abort(); });
}

// Removes a client after its socket has disconnected and, if so configured, hangs up the calls it
// took.
void ControlServer::Worker::gone(QWebSocket *ws)
{
    const auto it = m_clients.find(ws);
    if (it == m_clients.end())
        return;
    // Taken out of the map before the erase, because its peer and calls are needed below.
    const std::unique_ptr<Client> client = std::move(it->second);
    m_clients.erase(it);
    clientCount = int(m_clients.size());
    int hungUp = 0;
    if (m_settings.onDisconnect == ControlSettings::OnDisconnect::HangUp) {
        for (const auto &[port, call] : client->taken) {
            // The call is compared because taken keeps entries after their calls end. If the
            // client took call 41 on port 3 and the port now carries 57, that call is someone
            // else's and is left alone.
            if (m_board.GetPortStatus(port).call == call && m_board.HangUp(port) == 0)
                ++hungUp;
        }
    }
    qCInfo(lcControl).noquote() << QStringLiteral("API de controle: cliente %1 saiu%2 (%3 agora)")
                                       .arg(client->peer)
                                       .arg(m_settings.onDisconnect == ControlSettings::OnDisconnect::HangUp
                                                ? QStringLiteral("; %1 chamada(s) suas desligadas").arg(hungUp)
                                                : QString())
                                       .arg(m_clients.size());
    ws->deleteLater();
}

// The caller holds the board's lock, so this must stay short and must not call the board.
void ControlServer::Worker::queue(const CallEvent &e)
{
    bool schedule = false;
    {
        std::lock_guard lock(m_eventsMutex);
        // The newest event is the one dropped. No drain needs posting, since a full queue already
        // has one scheduled.
        if (m_events.size() >= kMaxEvents) {
            m_overflowed = true;
            return;
        }
        m_events.push_back(e);
        // exchange() returns the old value: the first event after an idle spell gets false and
        // posts a drain, and those that follow find true and only add themselves.
        schedule = !std::exchange(m_scheduled, true);
    }
    if (schedule)
        QMetaObject::invokeMethod(this, [this] { drainEvents(); }, Qt::QueuedConnection);
}

void ControlServer::Worker::drainEvents()
{
    // A batch at a time, so that the clients' sockets are written between batches however
    // fast the events come.
    std::deque<CallEvent> batch;
    bool overflowed = false;
    {
        // Held only while events are moved out, so the board's threads never wait for JSON or
        // sockets.
        std::lock_guard lock(m_eventsMutex);
        const std::size_t n = std::min<std::size_t>(m_events.size(), kEventBatch);
        batch.insert(batch.end(), std::make_move_iterator(m_events.begin()),
                     std::make_move_iterator(m_events.begin() + qsizetype(n)));
        m_events.erase(m_events.begin(), m_events.begin() + qsizetype(n));
        overflowed = std::exchange(m_overflowed, false);
    }
    for (const CallEvent &e : batch)
        event(e);
    if (overflowed) {
        // Events were lost: no client may take what it gets now for the whole story.
        std::vector<Client *> all;
        for (auto &[ws, client] : m_clients)
            all.push_back(client.get());
        for (Client *c : all)
            shut(c, QWebSocketProtocol::CloseCodePolicyViolated,
                 QStringLiteral("a API não acompanhou os eventos da placa (%1 à espera): eventos se perderam")
                     .arg(kMaxEvents));
    }
    // Looked at again because events may have arrived during the sending. Testing and clearing
    // under one lock means none is left without a drain. 600 waiting events go as 256, 256 and 88,
    // with a return to the event loop between batches.
    std::lock_guard lock(m_eventsMutex);
    if (m_events.empty())
        m_scheduled = false;
    else
        QMetaObject::invokeMethod(this, [this] { drainEvents(); }, Qt::QueuedConnection);
}

void ControlServer::Worker::event(const CallEvent &e)
{
    if (m_clients.empty())
        return;
    // Built once and shared by all the clients.
    const QByteArray json = QJsonDocument(ControlCommands::event(e)).toJson(QJsonDocument::Compact);
    for (auto &[ws, client] : m_clients)
        send(client.get(), json);
}

ControlServer::ControlServer(SoftBoard &board, const ControlSettings &settings, const QString &recordFolder)
    : m_board(board)
{
    m_thread.setObjectName(QStringLiteral("softboard-control"));
    m_worker = new Worker(board, settings, recordFolder);
    // Everything the worker does after this must reach it through its thread's event loop, apart
    // from queue() and clientCount. moveToThread() requires that it has no parent.
    m_worker->moveToThread(&m_thread);
    // The board's events come straight from its threads to this one's.
    m_listener = board.listenToCallEvents([w = m_worker](const CallEvent &e) { w->queue(e); });
    // The worker is deleted on its own thread as that ends, and its child servers and sockets with
    // it.
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
}

ControlServer::~ControlServer()
{
    // The order matters: the listener holds a bare pointer to the worker, so it goes first; stop()
    // needs the event loop still running; and the thread must have ended before m_thread is
    // destroyed.
    m_board.stopListening(m_listener);
    QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->stop(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

// Blocks until listen() has run, which is what makes capturing ok by reference possible. Called
// from the worker's own thread it would deadlock, as would address() and the destructor.
bool ControlServer::start(QString *error)
{
    bool ok = false;
    QMetaObject::invokeMethod(m_worker, [&] { ok = m_worker->listen(error); }, Qt::BlockingQueuedConnection);
    return ok;
}

// Read on the worker's thread because listen() writes it there. Empty until listening has
// succeeded.
QString ControlServer::address() const
{
    QString out;
    QMetaObject::invokeMethod(m_worker, [&] { out = m_worker->address(); }, Qt::BlockingQueuedConnection);
    return out;
}

// Reads the atomic directly, so it does not wait for the worker. Clients still closing are
// included.
int ControlServer::clients() const
{
    return m_worker->clientCount;
}
