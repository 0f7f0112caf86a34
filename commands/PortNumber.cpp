/*
 * Reads the operator's port text, giving up with no value at the first test that fails.
 */
#include "PortNumber.h"

#include <cfenv>
#include <cmath>
#include <limits>

std::optional<std::int16_t> readPort(const QString &text, const QLocale &locale)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double value = locale.toDouble(t, &ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    // nearbyint follows the current rounding mode, so it is set first: 2.5 gives 2 and 3.5 gives
    // 4.
    std::fesetround(FE_TONEAREST);
    const double rounded = std::nearbyint(value);
    // Tested after rounding and before the cast: 32767.4 passes as 32767, while 32767.5 becomes
    // 32768 and is refused.
    if (rounded < std::numeric_limits<std::int16_t>::min() || rounded > std::numeric_limits<std::int16_t>::max())
        return std::nullopt;
    return static_cast<std::int16_t>(rounded);
}
