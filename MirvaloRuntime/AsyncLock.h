#pragma once

#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/OneShot.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace mirvalo {

// A lock held across waits by one operation at a time, from any loop or strand, first come first served: for
// operations of different objects that must never interleave (an installation, an update and a platform handover,
// say). Unlike Turns it is not tied to one strand.
//
//   const AsyncLock::Guard guard = co_await lock_.lock();
//
// A task cancelled while it waits leaves the line and gets CancelledError; when the lock reached it in that same
// moment, it passes on to the next in line, so a cancelled waiter never keeps it. The lock lives as long as the
// guards it handed out.
class AsyncLock {
    struct State;

public:
    AsyncLock();

    // Releases the lock when it goes; a guard that was moved from releases nothing.
    class Guard {
    public:
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class AsyncLock;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void release() noexcept;
        std::shared_ptr<State> state_;
    };

    // Returns once the calling task holds the lock, in the order of asking.
    Awaitable<Guard> lock() const;

    // Whether some operation holds the lock at this moment (for reports and tests; it may change right after).
    bool isHeld() const;

private:
    struct Waiting {
        std::uint64_t number;
        OneShot<> handover;
    };
    struct State {
        std::mutex mutex;
        bool held = false;
        std::uint64_t asked = 0;
        std::deque<Waiting> waiting;
        void give();
    };
    static Awaitable<Guard> acquire(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace mirvalo
