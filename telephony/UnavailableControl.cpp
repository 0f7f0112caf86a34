#include "UnavailableControl.h"

#include "ReturnCodes.h"

std::int16_t UnavailableControl::fail()
{
    return code(ReturnCode::BoardUnavailable);
}

std::int16_t UnavailableControl::GetReturnText(std::int16_t &rc, LibraryTextBuffer &buffer)
{
    buffer.write(returnText(rc));
    return code(ReturnCode::Success);
}
