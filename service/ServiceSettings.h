#pragma once

#include "BoardSettings.h"

#include <QString>

#include <optional>

// The sections of board.ini that the service around the board reads: [metrics] and [cdr].
struct ServiceSettings {
    QString metricsListen;   // "127.0.0.1:9464": where /metrics is served; empty: not served
    QString cdrFile;         // the call records' file; empty: none

    // Checks the sections as the board checks its own. Nothing, with the reason naming the
    // file, the line and the key, for an unknown key or a value of the wrong form.
    static std::optional<ServiceSettings> read(const BoardSettings &board, QString *error);
    // "ADDR:PORT" (IPv4, or [IPv6]:PORT) as a listen address; false with why.
    static bool checkListen(const QString &value, QString *why);
};
