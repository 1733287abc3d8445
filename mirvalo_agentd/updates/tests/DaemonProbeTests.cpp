// The platform updater's default daemon probe against the stand-in daemon in a process of its own: what it
// asks, what each answer gives, its time limit, its client closed every time, and its wait kept off the loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "MirvaloBus/tests/BusTestSupport.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"
#include "MirvaloXPC/tests/daemon/StandInDaemon.h"
#include "mirvalo_agentd/updates/PlatformUpdater.h"
#include "tests/support/JSONText.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::text;

namespace {

class DaemonProbeTest : public testsupport::LoopFixture {
protected:
    ~DaemonProbeTest() override { mirvalo::testing::settleAndStop(loop); }

    bool probe(std::chrono::milliseconds limit = 400ms) const
    {
        return PlatformUpdater::probeDaemon(daemon.socket().string(), limit);
    }

    testsupport::TemporaryFolder folder{"mirvalo-probe", "/tmp"};
    testsupport::StandInDaemon daemon{folder / "daemon.sock"};
};

} // namespace

TEST_F(DaemonProbeTest, TheDaemonAnswersOnlyWhenItsInfoReplySaysOk)
{
    // No daemon at all.
    EXPECT_FALSE(probe());
    daemon.start();
    const struct {
        const char* mode;
        bool answers;
    } cases[] = {{"ok", true}, {"refused", false}, {"silent", false}, {"ok", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        daemon.answerInfoWith(c.mode);
        EXPECT_EQ(probe(), c.answers);
    }
    // "daemon.info" with empty arguments, no correlation or service id, each on a connection of its own.
    const auto asked = daemon.requestsFor("daemon.info");
    ASSERT_EQ(asked.size(), 4U);
    for (std::size_t index = 0; index < asked.size(); ++index) {
        EXPECT_EQ(text(*asked[index].find("request")), R"({"args":{},"op":"daemon.info"})");
        EXPECT_EQ(text(*asked[index].find("connection")), std::to_string(index + 1));
    }
    daemon.kill();
    EXPECT_FALSE(probe());
}

// A daemon that accepts the connection and never replies keeps a platform update waiting 5 s, not for ever.
TEST_F(DaemonProbeTest, TheDefaultProbeGivesUpOnASilentDaemonAfterFiveSeconds)
{
    EXPECT_EQ(PlatformUpdater::daemonProbeLimit, 5s);
    daemon.start();
    daemon.answerInfoWith("silent");
    EXPECT_FALSE(PlatformUpdater::defaultDaemonProbe()(daemon.socket().string()));
    EXPECT_EQ(daemon.requestsFor("daemon.info").size(), 1U);
}

// With one connection allowed per user, a probe after another finds the daemon only when the first one closed
// its client, whatever its outcome was.
TEST_F(DaemonProbeTest, EveryProbeClosesItsClient)
{
    daemon.start(1);
    for (const char* mode : {"silent", "refused", "ok"}) {
        SCOPED_TRACE(mode);
        daemon.answerInfoWith(mode);
        (void)probe();
        daemon.answerInfoWith("ok");
        EXPECT_TRUE(eventually([&] { return probe(); }, 20s));
    }
}

TEST_F(DaemonProbeTest, TheProbeWaitsOffTheEventLoop)
{
    daemon.start();
    daemon.answerInfoWith("silent");
    std::atomic<int> ticks = 0;
    int ticksWhenAnswered = -1;
    const bool answered = run([&]() -> Awaitable<bool> {
        // A task on this very loop goes on ticking while the probe waits for its silent daemon.
        Task<void> ticker = spawn(co_await boost::asio::this_coro::executor, [&]() -> Awaitable<void> {
            while (ticks < 5) {
                co_await sleepFor(10ms);
                ++ticks;
            }
        }());
        const bool result = co_await PlatformUpdater::probeOffLoop(
            [](const std::string& service) { return PlatformUpdater::probeDaemon(service, 1s); },
            daemon.socket().string());
        ticksWhenAnswered = ticks;
        co_await ticker.wait();
        co_return result;
    }());
    EXPECT_FALSE(answered);
    EXPECT_EQ(ticksWhenAnswered, 5);
}
