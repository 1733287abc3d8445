// "platform.update" with the governor's gate and the handover replaced by the test's own; the exit task with a
// stop of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "MirvaloBus/tests/BusTestSupport.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/Sleep.h"
#include "mirvalo_agentd/updates/PlatformUpdateCommand.h"
#include "mirvalo_agentd/updates/PlatformUpdater.h"
#include "mirvalo_agentd/updates/ServiceInstaller.h"
#include "tests/support/JSONText.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::json;
using testsupport::text;
using Pending = UpdateGovernor::PendingUpdate;

namespace {

// Holds the two functions that the command is given, a gate and a launch, both driven by fields.
// Each test sets what they return or throw and reads from gated and launched how far the command
// got.
class PlatformUpdateCommandTest : public testsupport::LoopFixture {
protected:
    // Runs while the fields still exist. Coroutines made by gate() and launch() hold this, so the
    // loop has to come to rest before the members are destroyed.
    ~PlatformUpdateCommandTest() override { mirvalo::testing::settleAndStop(loop); }

    PlatformUpdateCommand::Gate gate()
    {
        return [this](Pending update, std::optional<std::string> channel, bool force)
                   -> Awaitable<std::optional<JSONValue>> {
            // Seven fields separated by spaces: kind, url, sha256, expected id, downgrade, channel
            // and force, with "-" for what is absent. A forced update on a channel reads "platform
            // u s - n beta force".
            gated.push_back(std::string(Pending::kindName(update.kind)) + " " + update.url + " " + update.sha256 + " "
                + (update.expectedId ? *update.expectedId : "-") + " " + (update.allowDowngrade ? "y" : "n") + " "
                + channel.value_or("-") + " " + (force ? "force" : "-"));
            // Thrown after recording, so a refused update still counts as seen by the gate. An
            // empty deferral, returned otherwise, lets the command go on to the launch.
            if (refusal) throw *refusal;
            co_return deferral;
        };
    }

    PlatformUpdateCommand::LaunchAndExit launch()
    {
        return [this](std::string url, std::string sha256) -> Awaitable<JSONValue> {
            launched.push_back(url + " " + sha256);
            // An exception_ptr keeps the exact type of the stored exception, which the command
            // needs to choose the error code.
            if (launchFailure) std::rethrow_exception(launchFailure);
            co_return json(R"({"staged":true,"to":"2.0.0","monotonic":7})");
        };
    }

    // The result as text, or the code and message of a JSON-RPC error, or the text of another error.
    std::string answer(const std::string& params)
    {
        try {
            // Empty text stands for a request without parameters, which is a different input from
            // the text "null".
            return text(run(PlatformUpdateCommand::handle(gate(), launch(), params.empty() ? JSONValue() : json(params))));
        } catch (const JSONRPCError& error) {
            return std::to_string(error.code()) + " " + error.message();
        } catch (const Error& error) {
            return "otro: " + error.description();
        }
    }

    std::vector<std::string> gated;
    std::vector<std::string> launched;
    std::optional<JSONValue> deferral;
    std::optional<UpdateGovernor::PolicyError> refusal;
    std::exception_ptr launchFailure;
};

const std::string badParams = "-32602 platform.update exige {url, sha256}";

} // namespace

TEST_F(PlatformUpdateCommandTest, ParamsMustCarryUrlAndSha256AsStrings)
{
    for (const std::string params : {"", "null", "[]", R"("x")", R"({"url":"u"})", R"({"sha256":"s"})",
             R"({"url":1,"sha256":"s"})", R"({"url":"u","sha256":null})"}) {
        SCOPED_TRACE(params);
        EXPECT_EQ(answer(params), badParams);
    }
    // The parameters are checked before the gate is asked, so a malformed request leaves no trace
    // in either record.
    EXPECT_TRUE(gated.empty());
    EXPECT_TRUE(launched.empty());
}

TEST_F(PlatformUpdateCommandTest, TheGateSeesAPlatformUpdateWithItsChannelAndForce)
{
    // The optional fields are lenient, unlike url and sha256: a channel of 7 or a force of "true"
    // as a string counts as absent rather than as an error. An "id" in the request does not become
    // the expected id.
    const struct {
        std::string params;
        std::string gated;
    } cases[] = {
        {R"({"url":"u","sha256":"s"})", "platform u s - n - -"},
        {R"({"url":"u","sha256":"s","channel":"beta","force":true,"id":"x"})", "platform u s - n beta force"},
        {R"({"url":"u","sha256":"s","channel":7,"force":"true"})", "platform u s - n - -"},
        {R"({"url":"u","sha256":"s","force":false})", "platform u s - n - -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        gated.clear();
        EXPECT_EQ(answer(c.params), R"({"monotonic":7,"staged":true,"to":"2.0.0"})");
        EXPECT_EQ(gated, std::vector<std::string>{c.gated});
    }
    // launched is not emptied between the rows, so the four requests add up.
    EXPECT_EQ(launched.size(), 4U);
    EXPECT_EQ(launched[0], "u s");
}

TEST_F(PlatformUpdateCommandTest, ADeferralIsTheResultAndLaunchesNothing)
{
    deferral = json(R"({"deferred":true,"window":"02:00–04:00"})");
    EXPECT_EQ(answer(R"({"url":"u","sha256":"s"})"), R"({"deferred":true,"window":"02:00–04:00"})");
    EXPECT_TRUE(launched.empty());
}

TEST_F(PlatformUpdateCommandTest, ErrorsMapToTheirCodes)
{
    const std::string params = R"({"url":"u","sha256":"s"})";
    refusal = UpdateGovernor::PolicyError::notOwner("mdm");
    EXPECT_EQ(answer(params),
        "-32001 updates.owner=mdm: este dispositivo no aplica updates — observa y reporta");
    EXPECT_TRUE(launched.empty());
    // Left in place, the refusal would stop every following case at the gate, and none would reach
    // its launch failure.
    refusal = std::nullopt;

    // Updater and installer errors become -32602 with their own text. A JSONRPCError keeps the
    // code it came with, here -32002, and a plain Error passes through unmapped.
    const struct {
        std::exception_ptr failure;
        std::string answer;
    } cases[] = {
        {std::make_exception_ptr(PlatformUpdater::PlatformUpdateError::trustNotProvisioned()),
            "-32602 platform.update exige el gate vendor provisionado (vendor/allowlist.json)"},
        {std::make_exception_ptr(PlatformUpdater::PlatformUpdateError::applierMissing("/r/a")),
            "-32602 el artefacto no trae mirvalo-applier ejecutable en /r/a"},
        {std::make_exception_ptr(PlatformUpdater::PlatformUpdateError::rejected("gate vendor: x")),
            "-32602 gate vendor: x"},
        {std::make_exception_ptr(ServiceInstaller::InstallError::downloadFailed("HTTP 404")),
            "-32602 descarga falló: HTTP 404"},
        {std::make_exception_ptr(JSONRPCError(-32002, "ocupado")), "-32002 ocupado"},
        {std::make_exception_ptr(Error("no se pudo ejecutar x")), "otro: no se pudo ejecutar x"},
    };
    for (const auto& c : cases) {
        launchFailure = c.failure;
        EXPECT_EQ(answer(params), c.answer);
    }
}

TEST_F(PlatformUpdateCommandTest, TheDeferredApplyLaunchesWithTheUpdatesUrlAndSha256)
{
    // No gate is passed here: an update that was deferred earlier goes straight to the launch,
    // with just its url and sha256.
    run(PlatformUpdateCommand::applyDeferred(launch(),
        Pending{.kind = Pending::Kind::platform, .url = "u2", .sha256 = "s2", .expectedId = std::nullopt,
            .allowDowngrade = false}));
    EXPECT_EQ(launched, std::vector<std::string>{"u2 s2"});
}

// The exit task is a task of its own: the caller goes on at once; it stops after its wait, or at once when its
// wait is cancelled.
TEST_F(PlatformUpdateCommandTest, TheExitTaskStopsAfterItsWaitOrAtOnceWhenCancelled)
{
    EXPECT_EQ(PlatformUpdateCommand::exitDelay, 500ms);
    std::atomic<int> stops = 0;
    // The lambda is a temporary that lives to the end of this full expression. That is long enough
    // because run() returns only when the coroutine has finished.
    const bool stoppedBeforeReturn = run([&]() -> Awaitable<bool> {
        auto executor = co_await boost::asio::this_coro::executor;
        Task<void> exit = PlatformUpdateCommand::startExitTask(executor, [&] { ++stops; }, 200ms);
        // Read right after the start and before the wait, to show that starting the task does not
        // itself call the stop.
        const bool early = stops > 0;
        co_await exit.wait();
        co_return early;
    }());
    EXPECT_FALSE(stoppedBeforeReturn);
    EXPECT_EQ(stops, 1);

    run([&]() -> Awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        // With a wait of an hour, the test can finish only if cancelling cuts the wait short.
        Task<void> exit = PlatformUpdateCommand::startExitTask(executor, [&] { ++stops; }, 1h);
        exit.cancel();
        co_await exit.wait();
    }());
    // Cancelling ends the wait but does not skip the stop: one call from the first task and one
    // from this one.
    EXPECT_EQ(stops, 2);
}
