#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The key a SIP INFO carries: "application/dtmf-relay" ("Signal=5", "Signal=#" or the event
// number "Signal=11", with a Duration line) or "application/dtmf" (the key or its number
// alone). Nothing for another content type or a body that names no key.
std::optional<char> dtmfFromInfo(const QString &contentType, const QByteArray &body);
