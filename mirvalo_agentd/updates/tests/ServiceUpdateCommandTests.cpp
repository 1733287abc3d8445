// The "service.update" command before the updater: its params, the dual-control rule for allowDowngrade (checked
// before the governor is asked), the governor's deferral, and what reaches the staging.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"
#include "mirvalo_agentd/updates/ServiceUpdateCommand.h"
#include "mirvalo_agentd/updates/ServiceUpdater.h"
#include "tests/support/JSONText.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::TemporaryFolder;
namespace fs = std::filesystem;

namespace {

// Fixture that runs the command against an actual configuration manager, governor and updater,
// with only the clock and the staging step replaced. A test calls build() once and then command(),
// which flattens a reply, a refusal or a failure into one string, so all outcomes are compared the
// same way.
class ServiceUpdateCommandTest : public testsupport::LoopFixture {
protected:
    // The maintenance window 02:00–03:00; the clock says 12:00 unless `open`.
    void build(bool open)
    {
        // The window is on disk before the manager is created and the subject registered, so it is
        // in place whenever the settings are first read.
        testsupport::writeFile(root / "config/platform.local.json",
            R"({"updates": {"windowStart": "02:00", "windowEnd": "03:00"}})");
        manager = std::make_shared<ConfigManager>(loop.executor(), root / "config", logger);
        run(manager->registerSubject("platform", PlatformConfigSchema::schema()));
        // The clock gives minutes since midnight: 720 is 12:00, outside the window, and 150 is
        // 02:30, inside it. The callback for a pending update does nothing, so a deferred update
        // goes no further here.
        governor = std::make_shared<UpdateGovernor>(loop.executor(), manager, logger,
            [](UpdateGovernor::PendingUpdate) -> Awaitable<void> { co_return; }, [open] { return open ? 150 : 720; });
        ServiceUpdater::Parts parts;
        parts.rootURL = root.path();
        parts.stage = [this](std::string url, std::string, fs::path, std::string) -> Awaitable<fs::path> {
            ++downloads;
            // The thrown text carries the URL, which shows that staging was reached and with what.
            // The co_return after it never runs, but without it the lambda would not be a
            // coroutine and would throw at the call instead of when awaited.
            throw Error("descarga rechazada: " + url);
            co_return fs::path();
        };
        updater = std::make_shared<const ServiceUpdater>(std::move(parts));
    }

    // The loop belongs to the base class and would outlive the members declared here, so it is
    // stopped first; only then is the governor released.
    ~ServiceUpdateCommandTest() override
    {
        loop.stop();
        governor.reset();
    }

    // The reply as JSON text, "<code> <message>" for a JSON-RPC refusal, or another error's text.
    std::string command(const std::string& params, bool dualControlApproved)
    {
        // The coroutine uses the arguments by reference and lives in a temporary lambda. That
        // holds because run() hands back the finished string before this expression ends.
        return run([&]() -> Awaitable<std::string> {
            try {
                JSONValue value = testsupport::json(params);
                JSONValue reply =
                    co_await ServiceUpdateCommand::handle(std::move(value), dualControlApproved, governor, updater);
                co_return testsupport::text(reply);
            } catch (const JSONRPCError& error) {
                // Caught ahead of the general handler so that the code becomes part of the text,
                // as in "-32001 allowDowngrade exige dual control aprobado".
                co_return std::to_string(error.code()) + " " + error.message();
            } catch (const std::exception& error) {
                co_return std::string(error.what());
            }
        }());
    }

    // Declared first, so it is destroyed after the objects below that work on its paths.
    TemporaryFolder root{"update-command"};
    Logger logger{"net.kelvandor.mirvalo.agentd", "ServiceUpdateCommandTest"};
    std::shared_ptr<ConfigManager> manager;
    std::shared_ptr<UpdateGovernor> governor;
    std::shared_ptr<const ServiceUpdater> updater;
    // Raised in the staging coroutine and read by the test body; atomic, so the count holds
    // whichever thread the coroutine runs on.
    std::atomic<int> downloads{0};
};

// With the window closed, the answer tells how far a request got: one that passes the checks comes
// back as deferred, so a usage or -32001 answer means it was stopped earlier.
TEST_F(ServiceUpdateCommandTest, BadParamsAndAnUnapprovedDowngradeAreRefusedBeforeTheGovernor)
{
    build(/*open=*/false);
    const std::string usage = "-32602 service.update exige {url, sha256, id?, allowDowngrade?}";
    // Sent through the same parsing and printing as the reply, so both sides of the comparison are
    // formatted alike.
    const std::string deferred = testsupport::text(testsupport::json(R"({"deferred": true, "window": "02:00–03:00"})"));
    struct Case {
        const char* params;
        bool dualControl;
        std::string outcome;
    };
    for (const Case& test : {
             // The first four rows cover params that are no object, a missing url and a sha256 of
             // the wrong type, all with the same answer. The two rows with a true allowDowngrade
             // differ only in the approval, which alone turns the refusal into a deferral.
             Case{R"(null)", false, usage},
             Case{R"(["u", "s"])", false, usage},
             Case{R"({"sha256": "s"})", false, usage},
             Case{R"({"url": "u", "sha256": 5})", false, usage},
             Case{R"({"url": "u", "sha256": "s", "allowDowngrade": true})", false,
                 "-32001 allowDowngrade exige dual control aprobado"},
             // Only the Boolean true asks for a downgrade.
             Case{R"({"url": "u", "sha256": "s", "allowDowngrade": "true"})", false, deferred},
             Case{R"({"url": "u", "sha256": "s", "allowDowngrade": 1})", false, deferred},
             Case{R"({"url": "u", "sha256": "s", "allowDowngrade": true})", true, deferred},
             Case{R"({"url": "u", "sha256": "s", "id": "net.example.alpha"})", false, deferred},
         }) {
        SCOPED_TRACE(test.params);
        EXPECT_EQ(command(test.params, test.dualControl), test.outcome);
    }
    EXPECT_EQ(downloads, 0) << "nothing is downloaded while the window is closed";
}

TEST_F(ServiceUpdateCommandTest, InsideTheWindowTheUpdateRunsAtOnce)
{
    build(/*open=*/true);
    // The expected text is the staging step's own error with the URL unchanged, so the command
    // passes a failure on to its caller instead of answering with a deferral.
    EXPECT_EQ(command(R"({"url": "https://cc/a.zip", "sha256": "s"})", false), "descarga rechazada: https://cc/a.zip");
    // Exactly one: a failed staging is not tried again.
    EXPECT_EQ(downloads, 1);
}

} // namespace
