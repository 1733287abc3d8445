#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "MirvaloRuntime/Executor.h"

namespace mirvalo {

// Lets the operations of a serial object wait for a change of its state: the object calls
// notify() after every change, and a wait looks at its condition again each time. Used on the
// object's strand only. A wait looks at its condition and parks in the same turn of the strand,
// and a change happens in a turn of its own, so no change can slip in between the look and the
// park: a wake-up is never lost. It outlives every wait on it (an object's operations keep
// their object alive while they run).
class ChangeSignal {
public:
    using Clock = std::chrono::steady_clock;

    ChangeSignal() = default;
    ChangeSignal(const ChangeSignal&) = delete;
    ChangeSignal& operator=(const ChangeSignal&) = delete;

    // Wakes every wait parked now, so that each looks at its condition again.
    void notify();

    // True as soon as `condition` holds: at once, or after a notify(). False when `deadline`
    // comes first (the condition is looked at once more then). Ends with CancelledError when the
    // waiting task is cancelled.
    Awaitable<bool> waitFor(std::function<bool()> condition, Clock::time_point deadline);

private:
    struct Parked;
    std::vector<Parked*> parked_;
};

} // namespace mirvalo
