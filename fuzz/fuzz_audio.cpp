// Any bytes as a sound file: loaded as line audio within the longest file allowed, or
// refused with a reason; never an exception, a crash or an allocation the header asked for.
#include "FuzzCheck.h"

#include "Audio.h"

#include <QBuffer>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    QString error;
    const Audio::SharedSamples samples = Audio::load(device, &error);
    if (!samples) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    FUZZ_CHECK(!samples->empty());
    FUZZ_CHECK(samples->size() <= std::size_t(Audio::MaxFileSeconds + 1) * Audio::Rate);
    return 0;
}
