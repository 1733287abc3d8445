#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/Sleep.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testing {

using testsupport::TemporaryFolder;

// A folder right under /tmp (short, so socket paths stay well below the address limit).
inline TemporaryFolder socketFolder()
{
    return TemporaryFolder("mirvalo-bus", "/tmp");
}

// Collects the lines a logger writes; the loggers it made stay valid after it is gone.
class LogCapture {
public:
    Logger logger(std::string label = "net.kelvandor.mirvalo.bus", LogLevel level = LogLevel::trace)
    {
        Logger result(std::move(label), "MirvaloBus");
        result.setLevel(level);
        result.setSink([lines = lines_](std::string_view line) {
            std::lock_guard lock(lines->mutex);
            lines->lines.emplace_back(line);
        });
        return result;
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(lines_->mutex);
        return lines_->lines;
    }
    // The lines that contain every one of `parts`.
    std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const
    {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            bool all = true;
            for (auto part : parts) {
                all = all && line.find(part) != std::string::npos;
            }
            if (all) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

using testsupport::eventually;

// The same from inside a coroutine: polls without blocking the loop's thread.
inline Awaitable<bool> eventuallyAsync(std::function<bool()> condition,
    std::chrono::milliseconds bound = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            co_return false;
        }
        co_await sleepFor(std::chrono::milliseconds(2));
    }
    co_return true;
}

// A loop of its own per test, and a way to run a test's coroutine on it to the end.
using LoopTest = testsupport::LoopFixture;

// Lets the work already posted (cancellations, teardowns) run, then stops the loop, so that
// a fixture's members outlive everything that uses them.
inline void settleAndStop(EventLoop& loop)
{
    auto settled = boost::asio::co_spawn(makeStrand(loop.executor()), sleepFor(std::chrono::milliseconds(50)),
        boost::asio::use_future);
    settled.wait_for(std::chrono::seconds(10));
    loop.stop();
}

} // namespace mirvalo::testing
