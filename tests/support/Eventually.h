#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mirvalo::testsupport {

// Polls `condition` until it holds or a generous bound passes (the tests run under sanitizers
// on busy machines); for states reached by other threads, never as a measure of time.
inline bool eventually(const std::function<bool()>& condition,
    std::chrono::milliseconds bound = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace mirvalo::testsupport
