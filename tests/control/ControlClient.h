#pragma once

// A client of the control API for the tests: it sends commands and waits for their answers,
// and keeps every message it received, in order.
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

// A client of the API: what it sent, and every message it received, in order.
struct Client {
    QWebSocket ws;
    QList<QJsonObject> received;
    int id = 0;
    QSignalSpy closed{&ws, &QWebSocket::disconnected};

    explicit Client(const QString &address, const QByteArray &token)
    {
        QObject::connect(&ws, &QWebSocket::textMessageReceived, &ws, [this](const QString &text) {
            received << QJsonDocument::fromJson(text.toUtf8()).object();
        });
        QNetworkRequest request(
            QUrl(address.contains(QLatin1String("://")) ? address : QStringLiteral("ws://%1/").arg(address)));
        if (!token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + token);
        ws.open(request);
    }
    bool connected() { return QTest::qWaitFor([this] { return ws.state() == QAbstractSocket::ConnectedState; }, 5000); }
    // Sends a command and waits for its answer.
    QJsonObject run(QJsonObject command)
    {
        command.insert(QStringLiteral("id"), ++id);
        ws.sendTextMessage(QString::fromUtf8(QJsonDocument(command).toJson(QJsonDocument::Compact)));
        return answerTo(id);
    }
    QJsonObject raw(const QString &text)
    {
        const qsizetype before = received.size();
        ws.sendTextMessage(text);
        if (!QTest::qWaitFor([&] { return received.size() > before; }, 5000))
            return {};
        return received[before];
    }
    QJsonObject answerTo(int number)
    {
        QJsonObject out;
        (void)QTest::qWaitFor([&] {
            for (const QJsonObject &m : received) {
                if (!m.contains(QLatin1String("event")) && m.value(QLatin1String("id")).toInt() == number) {
                    out = m;
                    return true;
                }
            }
            return false;
        }, 5000);
        return out;
    }
    QStringList events() const
    {
        QStringList out;
        for (const QJsonObject &m : received) {
            if (m.contains(QLatin1String("event")))
                out << m.value(QLatin1String("event")).toString();
        }
        return out;
    }
    QJsonObject event(const QString &name) const
    {
        for (const QJsonObject &m : received) {
            if (m.value(QLatin1String("event")).toString() == name)
                return m;
        }
        return {};
    }
};
