#pragma once

#include "SpeechError.h"

#include <QString>

#include <cstdint>

// Return codes of the software board. 0 is success; the texts are what GetReturnText writes.
// The speech stage's refusals keep their own numbers. 10 is the console's stand-in's
// (UnavailableControl), never the board's.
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
    InvalidMoney = std::int16_t(SpeechError::InvalidMoney),
    InvalidTime = std::int16_t(SpeechError::InvalidTime),
    InvalidDate = std::int16_t(SpeechError::InvalidDate),
    InvalidNumber = std::int16_t(SpeechError::InvalidNumber),
    InvalidCardinal = std::int16_t(SpeechError::InvalidCardinal),
    InvalidDateFormat = std::int16_t(SpeechError::InvalidDateFormat),
    InvalidItemType = 26,
    InvalidOrdinal = std::int16_t(SpeechError::InvalidOrdinal),
    InvalidPercent = std::int16_t(SpeechError::InvalidPercent),
    InvalidDecimal = std::int16_t(SpeechError::InvalidDecimal),
    PromptMissing = std::int16_t(SpeechError::PromptMissing),
    PromptUnreadable = std::int16_t(SpeechError::PromptUnreadable),
    SoundFileUnreadable = std::int16_t(SpeechError::SoundFileUnreadable),
    StockSigsFolderMissing = std::int16_t(SpeechError::StockSigsFolderMissing),
    CaptureFailed = 34,
    LinesUnavailable = 35,
    InvalidDuration = std::int16_t(SpeechError::InvalidDuration),
    InvalidWeekday = std::int16_t(SpeechError::InvalidWeekday),
    PortBusy = 40,
    CallFailed = 41,
    RecordFailed = 42,
};

constexpr std::int16_t code(ReturnCode rc) { return static_cast<std::int16_t>(rc); }
constexpr std::int16_t code(SpeechError e) { return static_cast<std::int16_t>(e); }

// The Portuguese text of a code; a code not in the table gets a text that shows its number.
QString returnText(std::int16_t code);
// The same, followed by what was refused ("Hora inválida: \"25:00\"") when there is a detail.
QString returnText(std::int16_t code, const QString &detail);
