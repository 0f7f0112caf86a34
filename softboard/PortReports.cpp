/*
 * Translates between keypad characters and the numbers a port reports, giving nothing back for
 * whatever is not a key on either side.
 */
#include "PortReports.h"

namespace PortReport {

std::optional<std::int16_t> fromDtmf(char key)
{
    if (key >= '0' && key <= '9')
        return static_cast<std::int16_t>(key - '0');
    if (key == '*')
        return DtmfStar;
    if (key == '#')
        return DtmfHash;
    if (key >= 'A' && key <= 'D')
        return static_cast<std::int16_t>(DtmfA + (key - 'A'));
    // Lower case shares the values of upper case: 'b' gives 12 + 1 = 13, and toDtmf() turns 13
    // into 'B'.
    if (key >= 'a' && key <= 'd')
        return static_cast<std::int16_t>(DtmfA + (key - 'a'));
    return std::nullopt;
}

std::optional<char> toDtmf(std::int16_t value)
{
    if (value >= 0 && value <= 9)
        return static_cast<char>('0' + value);
    if (value == DtmfStar)
        return '*';
    if (value == DtmfHash)
        return '#';
    if (value >= DtmfA && value <= DtmfA + 3)
        return static_cast<char>('A' + (value - DtmfA));
    return std::nullopt;
}

} // namespace PortReport
