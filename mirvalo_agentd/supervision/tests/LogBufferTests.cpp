/*
 * Checks a buffer that keeps recent log lines per service and pushes new ones to the clients that
 * follow it. The buffer is used through coroutines, so each test body is one coroutine that the
 * fixture runs to completion on its event loop. Pushes are noted in a list, which the test reads
 * after the loop has finished the body. Clients get lines appended after they follow; earlier ones
 * come from recent().
 */
#include <gtest/gtest.h>

#include "MirvaloRuntime/EventLoop.h"
#include "mirvalo_agentd/supervision/LogBuffer.h"

#include <stdexcept>

using namespace mirvalo;

namespace {

using Pushes = std::vector<std::pair<std::string, std::string>>;

class LogBufferTest : public ::testing::Test {
protected:
    // The buffer takes its executor from the loop, so `loop` must be declared before it; that also
    // makes the buffer go first on destruction.
    LogBufferTest() : loop(2), buffer(loop.executor()) {}

    template <class T>
    T run(Awaitable<T> body)
    {
        return loop.runToCompletion(std::move(body));
    }

    // A pusher that notes every push; pushes to "offline" fail.
    Awaitable<void> installRecordingPusher()
    {
        co_await buffer.setPusher([this](std::string clientId, std::string line) -> Awaitable<void> {
            // The exception leaves through the awaited push, as it would for a client that has
            // gone.
            if (clientId == "offline") throw std::runtime_error("cliente no conectado: offline");
            pushes.emplace_back(std::move(clientId), std::move(line));
            co_return;
        });
    }

    EventLoop loop;
    LogBuffer buffer;
    Pushes pushes; // touched only inside the pusher, which runs on the buffer's strand
};

} // namespace

TEST_F(LogBufferTest, KeepsTheNewest500LinesPerService)
{
    // The lambda object lives until run() returns. Its coroutine reaches `this` through that
    // object, so it must not outlive this statement.
    run([this]() -> Awaitable<void> {
        // One line more than the buffer keeps, so "1" drops out and "2" is the oldest left.
        for (int i = 1; i <= 501; ++i) co_await buffer.append("a", "stdout", std::to_string(i));
        co_await buffer.append("b", "stderr", "listo");

        const auto all = co_await buffer.recent("a", 1000);
        EXPECT_EQ(all.size(), 500u);
        EXPECT_EQ(all.front(), "[stdout] 2");
        EXPECT_EQ(all.back(), "[stdout] 501");
        const auto lastTwo = co_await buffer.recent("a", 2);
        EXPECT_EQ(lastTwo, (std::vector<std::string>{"[stdout] 500", "[stdout] 501"}));
        const auto other = co_await buffer.recent("b", 50);
        EXPECT_EQ(other, (std::vector<std::string>{"[stderr] listo"}));
        // Zero, a negative count and an unknown service give an empty list, not an error.
        for (const auto& [service, count] : {std::pair<std::string, int>{"a", 0}, {"a", -1}, {"never", 50}}) {
            const auto none = co_await buffer.recent(service, count);
            EXPECT_TRUE(none.empty()) << service << " " << count;
        }
    }());
}

TEST_F(LogBufferTest, PushesLaterLinesToTheServicesFollowersOnly)
{
    run([this]() -> Awaitable<void> {
        co_await buffer.append("a", "stdout", "before any push function");
        co_await buffer.follow("c1", "a");
        co_await buffer.append("a", "stdout", "stored only");
        co_await installRecordingPusher();
        co_await buffer.follow("c1", "a"); // twice: every line twice
        co_await buffer.follow("offline", "a");
        co_await buffer.follow("c2", "b");
        co_await buffer.follow("c3", "a");
        co_await buffer.append("a", "stderr", "x");
        co_await buffer.append("b", "stdout", "y");
    }());
    // Followers are served in the order they followed. "offline" stands between c1 and c3, and its
    // failure does not keep the line from c3.
    EXPECT_EQ(pushes, (Pushes{{"c1", "[stderr] x"}, {"c1", "[stderr] x"}, {"c3", "[stderr] x"}, {"c2", "[stdout] y"}}));
    const auto kept = run(buffer.recent("a", 10));
    EXPECT_EQ(kept.size(), 3u); // a failed push never loses the line
}

TEST_F(LogBufferTest, UnfollowRemovesEveryFollowOfTheClient)
{
    run([this]() -> Awaitable<void> {
        co_await installRecordingPusher();
        co_await buffer.follow("gone", "a");
        co_await buffer.follow("gone", "b");
        co_await buffer.follow("stays", "a");
        co_await buffer.follow("gone", "a");
        co_await buffer.unfollow("gone");
        co_await buffer.append("a", "stdout", "1");
        co_await buffer.append("b", "stdout", "2");
        co_await buffer.unfollow("nobody");
    }());
    // "gone" followed "a" twice and "b" once, and one unfollow() ends all three. An unknown client
    // is accepted without an error.
    EXPECT_EQ(pushes, (Pushes{{"stays", "[stdout] 1"}}));
}

TEST_F(LogBufferTest, FollowerAddedDuringAPushGetsOnlyLaterLines)
{
    run([this]() -> Awaitable<void> {
        co_await buffer.setPusher([this](std::string clientId, std::string line) -> Awaitable<void> {
            pushes.emplace_back(clientId, line);
            if (pushes.size() == 1) {
                // The push calls back into the buffer while append() still waits for it. Twenty
                // new followers make the list grow meanwhile, so append() must not walk the live
                // list.
                for (int i = 0; i < 20; ++i) co_await buffer.follow("late-" + std::to_string(i), "a");
            }
        });
        co_await buffer.follow("first", "a");
        co_await buffer.append("a", "stdout", "1");
        co_await buffer.append("a", "stdout", "2");
    }());
    ASSERT_EQ(pushes.size(), 1u + 21u);
    EXPECT_EQ(pushes[0], (std::pair<std::string, std::string>{"first", "[stdout] 1"}));
    EXPECT_EQ(pushes[1], (std::pair<std::string, std::string>{"first", "[stdout] 2"}));
    EXPECT_EQ(pushes[2], (std::pair<std::string, std::string>{"late-0", "[stdout] 2"}));
}
