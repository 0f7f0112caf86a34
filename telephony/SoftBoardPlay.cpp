/*
 * Implements the board's play-list and speaking operations, which all give the same refusal code
 * through one helper. Arguments are left unnamed and unread, so the answer is the same for any
 * port, value or line state, and nothing here takes the board's lock, changes a line or stores a
 * detail for GetReturnText.
 */
#include "SoftBoard.h"

#include "ReturnCodes.h"

// Speech and play lists arrive with the board's audio stage.
namespace {
std::int16_t notYet() { return code(ReturnCode::InvalidArgument); }
}

std::int16_t SoftBoard::PlayListAdd(std::int16_t, std::int16_t, const QString &, const QString &, std::int32_t) { return notYet(); }
std::int16_t SoftBoard::PlayListClear(std::int16_t) { return notYet(); }
std::int16_t SoftBoard::PlayListPlay(std::int16_t, const QString &) { return notYet(); }
std::int16_t SoftBoard::PlayCurrency(std::int16_t, const QString &, const QString &, std::int32_t) { return notYet(); }
std::int16_t SoftBoard::PlayNumber(std::int16_t, const QString &, const QString &, std::int32_t) { return notYet(); }
std::int16_t SoftBoard::PlayCardinal(std::int16_t, const QString &, const QString &, std::int32_t) { return notYet(); }
std::int16_t SoftBoard::PlayTime(std::int16_t, const QString &, const QString &, std::int32_t) { return notYet(); }
std::int16_t SoftBoard::PlayDate(std::int16_t, const QString &, const QString &, const QString &, std::int32_t) { return notYet(); }
