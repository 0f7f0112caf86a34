// A caller's Authorization header, as the lines read and check it: read into its parameters
// or refused, and never taken for the password, which no input can know.
#include "FuzzCheck.h"

#include "CallerAuth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static CallerAuth auth(QStringLiteral("fxo-console"), QStringLiteral("segredo"));
    static std::int64_t now = 0;
    now += 1'000'000;
    const QByteArray header(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto d = CallerAuth::parse(header))
        CallerAuth::expectedResponse(*d, "INVITE", "segredo");
    const auto v = auth.check("INVITE", "sip:1@127.0.0.1", {header}, QStringLiteral("192.0.2.%1").arg(size % 250), now);
    FUZZ_CHECK(!v.accepted());
    FUZZ_CHECK(v.code() == 401 || v.code() == 403);
    FUZZ_CHECK(!v.headers.isEmpty());
    return 0;
}
