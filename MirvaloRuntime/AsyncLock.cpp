#include "MirvaloRuntime/AsyncLock.h"

#include <algorithm>

namespace mirvalo {

AsyncLock::AsyncLock() : state_(std::make_shared<State>()) {}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncLock::Guard::~Guard() { release(); }

void AsyncLock::Guard::release() noexcept
{
    if (auto state = std::move(state_)) {
        state->give();
    }
}

// Hands the lock to the first in line, or frees it. Ownership passes when the waiter leaves the line, under the
// mutex; its one-shot only wakes it.
void AsyncLock::State::give()
{
    std::unique_lock lock(mutex);
    if (waiting.empty()) {
        held = false;
        return;
    }
    const OneShot<> next = waiting.front().handover;
    waiting.pop_front();
    lock.unlock();
    next.setValue();
}

bool AsyncLock::isHeld() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->held;
}

Awaitable<AsyncLock::Guard> AsyncLock::lock() const { return acquire(state_); }

Awaitable<AsyncLock::Guard> AsyncLock::acquire(std::shared_ptr<State> state)
{
    const OneShot<> handover;
    std::uint64_t number = 0;
    {
        const std::lock_guard lock(state->mutex);
        if (!state->held) {
            state->held = true;
            co_return Guard(state);
        }
        number = ++state->asked;
        state->waiting.push_back(Waiting{number, handover});
    }
    try {
        co_await handover.wait();
    } catch (...) {
        // Cancelled while waiting (or before the wait began). Still in line: leave it. Already out of it: the lock
        // was handed over in the same moment, so pass it on.
        bool owned = false;
        {
            const std::lock_guard lock(state->mutex);
            auto found = std::find_if(state->waiting.begin(), state->waiting.end(),
                [number](const Waiting& waiting) { return waiting.number == number; });
            if (found != state->waiting.end()) {
                state->waiting.erase(found);
            } else {
                owned = true;
            }
        }
        if (owned) {
            state->give();
        }
        throw;
    }
    co_return Guard(state);
}

} // namespace mirvalo
