// board.ini of any content: the settings load, within their bounds, or are refused with a
// reason.
#include "FuzzCheck.h"

#include "BoardSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    const auto s =
        BoardSettings::parse(text, QStringLiteral("/placa"), {QStringLiteral("local"), QStringLiteral("sip")}, &error);
    if (!s) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    FUZZ_CHECK(s->ports >= 1 && s->ports <= BoardSettings::MaxPorts);
    FUZZ_CHECK(s->monitorPort >= 1 && s->monitorPort <= s->ports);
    FUZZ_CHECK(s->lineBackend == QLatin1String("local") || s->lineBackend == QLatin1String("sip"));
    FUZZ_CHECK(!s->captureFolder.isEmpty());
    return 0;
}
