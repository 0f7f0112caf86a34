#pragma once

#include <QString>

#include <cstdint>

// Return codes of the software board. 0 is success; the texts are what GetReturnText writes.
enum class ReturnCode : std::int16_t {
    Success = 0,
    NotStarted = 1,
    AlreadyStarted = 2,
    InvalidPort = 3,
    LibraryFolderMissing = 4,
    SettingsInvalid = 5,
    PortOffHook = 6,
    PortOnHook = 7,
    InvalidArgument = 8,
    InvalidVersionKind = 9,
    BoardUnavailable = 10,
    InvalidMoney = 20,
    InvalidTime = 21,
    InvalidDate = 22,
    InvalidNumber = 23,
    InvalidCardinal = 24,
    InvalidDateFormat = 25,
    InvalidItemType = 26,
    PromptMissing = 30,
    PromptUnreadable = 31,
    SoundFileUnreadable = 32,
    StockSigsFolderMissing = 33,
    CaptureFailed = 34,
};

constexpr std::int16_t code(ReturnCode rc) { return static_cast<std::int16_t>(rc); }

// The Portuguese text of a code; a code not in the table gets a text that shows its number.
QString returnText(std::int16_t code);
// The same, followed by what was refused ("Hora inválida: \"25:00\"") when there is a detail.
QString returnText(std::int16_t code, const QString &detail);
