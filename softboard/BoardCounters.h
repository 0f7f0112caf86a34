#pragma once

#include "Histogram.h"
#include "LineBackend.h"
#include "LineState.h"

#include <atomic>
#include <cstdint>
#include <vector>

// What the board counts of its calls and ports since it was made, for a program that shows
// them (a metrics page): kept with atomics as things happen, so a reader takes no lock and
// never holds a call.
struct BoardCounters {
    // How a call that reached a port ended.
    enum class Outcome : std::uint8_t {
        Answered,     // answered, and ended by either side
        Unanswered,   // never answered: the caller or the board gave up, or nobody answered in time
        Failed,       // answered, and ended by its line: the far end went silent or away
    };
    static constexpr int Outcomes = 3, Enders = 3, States = 3;
    enum Direction : std::uint8_t { In, Out, Directions };   // offered to the board; placed by it

    std::atomic<std::int64_t> ports[States] = {};   // by LineState, now
    std::atomic<std::int64_t> calls[Directions] = {};          // rang a port; dialled from one
    std::atomic<std::int64_t> answeredCalls[Directions] = {};  // answered by the board; by the far end
    std::atomic<std::int64_t> inProgress{0};        // begun and not yet ended
    std::atomic<std::int64_t> ended[Outcomes][Enders] = {};   // by Outcome, by CallEnd::By
    // From the call's ring (or dial) to its answer, in seconds.
    Histogram setup[Directions] = {Histogram{setupBounds()}, Histogram{setupBounds()}};
    // From the far end's hang-up to the port on hook again, free for the next call: how long
    // the program that runs the board took to hang up after it, in seconds.
    Histogram release{{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5}};
    std::atomic<bool> draining{false};              // since drain(), until the next start

    // A call was answered setupUs after it began.
    void answered(Direction direction, std::int64_t setupUs)
    {
        answeredCalls[direction].fetch_add(1, std::memory_order_relaxed);
        setup[direction].observe(double(setupUs) / 1e6);
    }
    static std::vector<double> setupBounds()
    {
        return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
    }

    std::int64_t endedCount(Outcome outcome, CallEnd::By by) const
    {
        return ended[int(outcome)][int(by)].load(std::memory_order_relaxed);
    }
};
