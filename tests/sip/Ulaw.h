#pragma once

#include "Audio.h"

#include <QByteArray>

extern "C" {
#include <rem_g711.h>
}

// μ-law codes of a sound: what travels on a PCMU line.
inline QByteArray ulaw(const Audio::Samples &samples)
{
    QByteArray out;
    out.reserve(qsizetype(samples.size()));
    for (std::int16_t s : samples)
        out.append(char(g711_pcm2ulaw(s)));
    return out;
}
