#pragma once

#include "Audio.h"

#include <vector>

// A stretch of what is spoken: a prompt, or silence.
struct Segment {
    Audio::SharedSamples samples;
    std::size_t silence = 0;
    std::size_t size() const { return samples ? samples->size() : silence; }
};
using Utterance = std::vector<Segment>;

// The samples of an utterance, one after the other.
Audio::Samples flatten(const Utterance &utterance);
// Its length in samples.
std::size_t length(const Utterance &utterance);
