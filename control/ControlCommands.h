#pragma once

#include "SoftBoard.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>

// The control API's messages, without sockets: a command (one JSON object, {"id": ..., "op":
// ..., ...}) run against the board, and its answer ({"id": ..., "ok": true, ...} or {"id": ...,
// "ok": false, "code": N, "text": "..."} with the board's return code and text); and the
// board's events as the JSON objects clients receive. A command that is not JSON, names an
// unknown op, or lacks or mistypes a field is answered with code 8 and a text naming the field.
class ControlCommands
{
public:
    // recordFolder: where a recording named by its client goes.
    ControlCommands(SoftBoard &board, const QString &recordFolder);

    // A port the command took off hook for its client (answer, dial): its call, so that the
    // client's going away can hang it up.
    struct Taken {
        std::int16_t port = 0;
        std::uint64_t call = 0;
    };
    QJsonObject run(const QByteArray &text, Taken *taken);
    QJsonObject run(const QJsonObject &command, Taken *taken);

    static QJsonObject event(const CallEvent &e);
    // The ops, in the order the protocol's reference gives them.
    static const QStringList &ops();

private:
    SoftBoard &m_board;
    QString m_recordFolder;
};
