#pragma once

#include <QString>

#include <cstdint>

// Why the speech stage refused a value or a sound. The numbers are the board's return codes
// for the same refusals, so a refusal reaches the caller unchanged.
enum class SpeechError : std::int16_t {
    None = 0,
    InvalidMoney = 20,
    InvalidTime = 21,
    InvalidDate = 22,
    InvalidNumber = 23,
    InvalidCardinal = 24,
    InvalidDateFormat = 25,
    InvalidOrdinal = 27,
    InvalidPercent = 28,
    InvalidDecimal = 29,
    PromptMissing = 30,
    PromptUnreadable = 31,
    SoundFileUnreadable = 32,
    StockSigsFolderMissing = 33,
    InvalidDuration = 36,
    InvalidWeekday = 37,
};

// The Portuguese name of the refusal ("Hora inválida"); empty for None.
QString speechErrorText(SpeechError error);
// The same, followed by what was refused ("Hora inválida: \"25:00\"") when there is a detail.
QString speechErrorText(SpeechError error, const QString &detail);
