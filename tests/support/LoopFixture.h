#pragma once

// The event loop of a test that runs coroutines of the async kit.

#include "MirvaloRuntime/EventLoop.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>

namespace mirvalo::testsupport {

// Four event loops per test (four threads: what is made on them is spread over the loops in
// turn, so the tests meet the crossings between loops too), and a way to run a test's
// coroutine on them to the end.
class LoopFixture : public ::testing::Test {
public:
    LoopFixture() : loop(4) { loop.start(); }

    // Runs `body` as a task on its own strand of the next loop and waits for it; a generous
    // bound turns a hang into a failure instead of a stuck test run.
    template <class T>
    T run(Awaitable<T> body)
    {
        auto result = boost::asio::co_spawn(makeStrand(loop.executor()), std::move(body), boost::asio::use_future);
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the test's coroutine did not end within 60 s";
            std::abort();
        }
        return result.get();
    }

    EventLoop loop;
};

} // namespace mirvalo::testsupport
