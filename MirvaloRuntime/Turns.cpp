#include "MirvaloRuntime/Turns.h"

#include <vector>

namespace mirvalo {

Awaitable<void> Turns::take()
{
    if (!taken_) {
        taken_ = true;
        co_return;
    }
    const OneShot<> handover;
    const std::uint64_t number = ++asked_;
    waiting_.push_back(Waiting{number, handover});
    try {
        // Once handed over the turn belongs to this operation, whatever happens to its task.
        co_await handover.waitIgnoringCancellation();
    } catch (...) {
        // The wait never began (the task was already cancelled): leave the line.
        std::erase_if(waiting_, [number](const Waiting& waiting) { return waiting.number == number; });
        if (handover.isSet()) give();
        throw;
    }
}

void Turns::give()
{
    if (waiting_.empty()) {
        taken_ = false;
        return;
    }
    const OneShot<> next = waiting_.front().handover;
    waiting_.pop_front();
    next.setValue(); // the turn passes on: still taken
}

} // namespace mirvalo
