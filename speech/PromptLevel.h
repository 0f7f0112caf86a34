#pragma once

#include "Audio.h"

#include <cstddef>

// How a prompt should sound on the line, and the measures that say whether it does: its
// active speech level (ITU-T P.56, method B), its peak, and the silence before and after its
// voice. Every prompt of a set is levelled to one target, faded in and out, and padded with
// the same silence, so that words join without jumps or clicks.
namespace PromptLevel {

// The target of every prompt's active level in the telephone band, in dBov (0 dBov: the
// RMS of a full-scale square wave). Set once, by the build (FXO_PROMPT_LEVEL): -26 dBov,
// the level of -20 dBm0 speech on a G.711 line, unless the build was told otherwise.
constexpr double TargetDbov = FXO_PROMPT_LEVEL_DBOV;
constexpr double MaxPeakDbfs = -3.0;
constexpr double Tolerance = 1.0;          // dB off the target that a checker accepts
constexpr int FadeSamples = Audio::Rate * 5 / 1000;    // 5 ms raised-cosine fade at each end
constexpr int EdgeSamples = Audio::Rate * 10 / 1000;   // 10 ms of silence before and after
constexpr int SilentLsb = 50;              // a sample this small or smaller is silence

// The active speech level of ITU-T P.56 (method B: envelope of 0.03 s, hangover of 0.2 s,
// margin of 15.9 dB), in dBov; inBand measures what passes the telephone band filter:
// eighth-order Butterworth high and low passes whose edges (3 dB down) are 300 and 3400 Hz.
// Minus infinity for silence.
double activeLevel(const Audio::Samples &samples, bool inBand);
// The highest absolute sample, in dBFS (0 dBFS: 32767).
double peak(const Audio::Samples &samples);

// Silence (samples no louder than SilentLsb) before the first and after the last sound.
struct Edges {
    std::size_t lead = 0;
    std::size_t tail = 0;
};
Edges edges(const Audio::Samples &samples);

// A prompt as a set should hold it: the voice kept to the telephone band (three passes of
// its filter) and cut from whatever silence or noise surrounds it, scaled so that its level
// in the band is targetDbov (less, when its peak would pass MaxPeakDbfs), faded in and out,
// with EdgeSamples of silence at each end. Empty when there is no voice in it.
Audio::Samples shape(const Audio::Samples &recording, double targetDbov = TargetDbov);

} // namespace PromptLevel
