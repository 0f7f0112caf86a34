/*
 * Joins an utterance's segments into one run of samples, with zeros for silence; flatten()
 * reserves the total from length() so that it allocates once.
 */
#include "Utterance.h"

Audio::Samples flatten(const Utterance &utterance)
{
    Audio::Samples out;
    out.reserve(length(utterance));
    for (const Segment &s : utterance) {
        if (s.samples)
            out.insert(out.end(), s.samples->begin(), s.samples->end());
        else
            out.insert(out.end(), s.silence, 0);
    }
    return out;
}

std::size_t length(const Utterance &utterance)
{
    std::size_t n = 0;
    for (const Segment &s : utterance)
        n += s.size();
    return n;
}
