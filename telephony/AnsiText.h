#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Text of the telephony library travels as bytes of the ANSI code page: Windows-1252.
namespace AnsiText {
QString decode(QByteArrayView bytes);
// Each character the code page lacks becomes one '?'.
QByteArray encode(const QString &text);
}
