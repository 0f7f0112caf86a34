// The body of a SIP INFO and its content type (before the first LF), as a key by INFO: a
// key, when there is one, is one of the sixteen DTMF keys.
#include "FuzzCheck.h"

#include "DtmfInfo.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray all(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype lf = all.indexOf('\n');
    const QString type = QString::fromUtf8(lf < 0 ? all : all.left(lf));
    const auto key = dtmfFromInfo(type, lf < 0 ? QByteArray() : all.mid(lf + 1));
    if (key)
        FUZZ_CHECK(*key && std::strchr("0123456789*#ABCD", *key));
    return 0;
}
