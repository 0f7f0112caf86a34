#pragma once

#include <cstdint>
#include <optional>

// Values the board reports with OnPortValue.
//   0..9   DTMF digit 0..9
//   10     DTMF *
//   11     DTMF #
//   12..15 DTMF A..D
//   100    the far end hung up
//   101    the caller gave up before the call was answered
//   102    the port finished playing what it was given
namespace PortReport {
constexpr std::int16_t DtmfStar = 10;
constexpr std::int16_t DtmfHash = 11;
constexpr std::int16_t DtmfA = 12;
constexpr std::int16_t FarEndHungUp = 100;
constexpr std::int16_t CallerGaveUp = 101;
constexpr std::int16_t PlayFinished = 102;

// The report of a DTMF key ('0'..'9', '*', '#', 'A'..'D'), or nothing for another character.
std::optional<std::int16_t> fromDtmf(char key);
// The key of a DTMF report, or nothing for a report that is not a key.
std::optional<char> toDtmf(std::int16_t value);
} // namespace PortReport
