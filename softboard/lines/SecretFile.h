#pragma once

#include <QString>

// A secret kept in a file of its own (a password, a token): its first line, trimmed. Only the
// file's owner may read or write it, so that a board.ini others can read never gives it away.
// Empty, with the reason in Portuguese (the chmod that mends it, for a file others can
// reach), when the file is not such a file or holds no secret.
QString readSecretFile(const QString &path, const QString &what, QString *why);
