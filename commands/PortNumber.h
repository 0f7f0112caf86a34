#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

// The port typed by the operator: a number in the locale, rounded half to even, that fits a
// 16-bit signed integer. Nothing for an empty text, a text that is not a number, or a number
// out of range.
std::optional<std::int16_t> readPort(const QString &text, const QLocale &locale);
