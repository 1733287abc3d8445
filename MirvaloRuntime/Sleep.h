#pragma once

#include "MirvaloRuntime/Executor.h"

#include <chrono>

namespace mirvalo {

// Waits `duration` on the monotonic clock, on the caller's executor. Ends early with
// CancelledError when the waiting task is cancelled. A zero or negative duration still
// lets other work run once before it returns.
Awaitable<void> sleepFor(std::chrono::steady_clock::duration duration);

} // namespace mirvalo
