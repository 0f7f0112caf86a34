#pragma once

#include "ControlSettings.h"

#include <QString>
#include <QThread>

class SoftBoard;

// The control API: a WebSocket server (RFC 6455, at ws://ADDR:PORT/, or wss:// with the
// settings' certificate) on a thread of its own, through which programs drive the board's
// calls with ControlCommands and receive every CallEvent. A client proves itself at the
// upgrade with the token (Authorization: Bearer); without it, 401 and no upgrade. Past
// max_clients, 503. A client's commands are answered in order; the board's events go to every
// client, and one that does not read them is closed (1008) once queue_kb of them wait for it,
// rather than waited for.
class ControlServer
{
public:
    static constexpr int MaxMessageBytes = 64 * 1024;      // a bigger message: closed, 1009

    // recordFolder: where the recordings a client names go.
    ControlServer(SoftBoard &board, const ControlSettings &settings, const QString &recordFolder);
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    // Listens; false, with the reason, when it cannot.
    bool start(QString *error);
    // Where it listens once started ("127.0.0.1:8088"), the port bound when the settings gave 0.
    QString address() const;
    // Clients connected now.
    int clients() const;

private:
    class Worker;
    SoftBoard &m_board;
    int m_listener = 0;
    QThread m_thread;
    Worker *m_worker = nullptr;
};
