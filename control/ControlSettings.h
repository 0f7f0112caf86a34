#pragma once

#include "LineBackend.h"

#include <QHostAddress>
#include <QString>

#include <optional>

// The control API's settings: board.ini's [control], as softboard-serve reads them.
struct ControlSettings {
    static constexpr int DefaultMaxClients = 16;
    static constexpr int MaxClients = 1000;

    QHostAddress address;             // where the API listens; null: it does not
    quint16 port = 0;                 // 0: any free port
    QString token;                    // from token_file; never logged, never shown
    QString tokenFile;
    int maxClients = DefaultMaxClients;
    int queueKb = 1024;               // a client's unread events past this: it is closed (1008)
    enum class OnDisconnect { Continue, HangUp } onDisconnect = OnDisconnect::Continue;
    QString tlsCertificate, tlsKey;   // both: wss
    QString recordFolder;             // where recordings go; empty: the board's capture folder

    bool enabled() const { return !address.isNull(); }
    bool secure() const { return !tlsCertificate.isEmpty(); }
    // "127.0.0.1:8088", "[::1]:8088".
    QString listenText() const;

    // The section's lines (BoardSettings::programSections["control"]); source names the file
    // for the reasons. Nothing, with the reason naming the file, the line and the key, when a
    // key is unknown or a value refused.
    static std::optional<ControlSettings> parse(const QList<LineSetting> &section, const QString &source,
                                                QString *error);
    // ADDR:PORT, as listen takes it; false for anything else.
    static bool parseListen(const QString &text, QHostAddress *address, quint16 *port);
    // Whether the settings can be served: listening with a token. Empty when they can.
    QString check() const;
};
