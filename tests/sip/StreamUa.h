#pragma once

// A caller, or a stranger, on a TCP or TLS connection to the board: it writes exactly the
// bytes a test gives (whole requests, CRLFs, lengths that lie) from the address it is given,
// and reads back the messages the board sends, framed by their Content-Length.
#include "ScriptedUa.h"

#include <QDeadlineTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTest>

struct StreamUa {
    QSslSocket socket;
    QByteArray pending;
    QHostAddress boardHost;
    quint16 boardPort = 0;

    // Connects from from to board (an "ADDRESS:PORT" it listens on); with tls, checks the board's
    // certificate against ca. False when no connection was made.
    bool connectTo(const QString &board, const QHostAddress &from = QHostAddress::LocalHost, bool tls = false,
                   const QString &ca = {})
    {
        boardHost = QHostAddress(board.section(QLatin1Char(':'), 0, -2));
        boardPort = quint16(board.section(QLatin1Char(':'), -1).toInt());
        socket.bind(from, 0);
        if (tls) {
            QSslConfiguration c = socket.sslConfiguration();
            c.setCaCertificates(QSslCertificate::fromPath(ca));
            socket.setSslConfiguration(c);
            socket.connectToHostEncrypted(boardHost.toString(), boardPort);
            return socket.waitForEncrypted(5000);
        }
        socket.connectToHost(boardHost, boardPort);
        return socket.waitForConnected(5000);
    }
    void write(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // Whether the board closes the connection within ms, having sent nothing on it.
    bool closedSilentlyWithin(int ms)
    {
        QDeadlineTimer deadline(ms);
        while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired())
            socket.waitForReadyRead(20);
        pending += socket.readAll();
        return socket.state() != QAbstractSocket::ConnectedState && pending.isEmpty();
    }
    bool openAfter(int ms)
    {
        QTest::qWait(ms);
        socket.waitForReadyRead(1);
        return socket.state() == QAbstractSocket::ConnectedState;
    }
    // The next message the board sends, framed by its Content-Length.
    std::optional<SipMessage> next(int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            pending += socket.readAll();
            while (pending.startsWith("\r\n"))
                pending.remove(0, 2);
            const qsizetype end = pending.indexOf("\r\n\r\n");
            if (end >= 0) {
                auto head = SipMessage::parse(pending.left(end + 4));
                const int length = head ? head->header("Content-Length").toInt() : 0;
                if (head && pending.size() >= end + 4 + length) {
                    auto m = SipMessage::parse(pending.left(end + 4 + length));
                    pending.remove(0, end + 4 + length);
                    return m;
                }
            }
            if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState)
                return std::nullopt;
            socket.waitForReadyRead(20);
        }
    }

    // A request of this connection's transport, its Via naming this end.
    QByteArray request(const QByteArray &method, const QByteArray &user, const QByteArray &headers = {},
                       const QByteArray &body = {}, const QByteArray &callId = "stream-1") const
    {
        const QByteArray transport = socket.isEncrypted() ? "TLS" : "TCP";
        const QByteArray self =
            socket.localAddress().toString().toLatin1() + ':' + QByteArray::number(socket.localPort());
        const QByteArray uri = "sip:" + user + '@' + boardHost.toString().toLatin1() + ':'
                               + QByteArray::number(boardPort) + ";transport=" + transport.toLower();
        return method + ' ' + uri + " SIP/2.0\r\nVia: SIP/2.0/" + transport + ' ' + self + ";branch=z9hG4bK" + callId
               + "\r\nFrom: <sip:ua@" + self + ">;tag=ua" + callId + "\r\nTo: <" + uri + ">\r\nCall-ID: " + callId
               + "\r\nCSeq: 1 " + method + "\r\nContact: <sip:ua@" + self + ";transport=" + transport.toLower()
               + ">\r\nMax-Forwards: 70\r\n" + headers
               + (headers.contains("Content-Length") ? QByteArray()
                                                     : "Content-Length: " + QByteArray::number(body.size()) + "\r\n")
               + "\r\n" + body;
    }
};
