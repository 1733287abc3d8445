/*
 * Exercises the machine uninstall operation on a throwaway folder tree and checks what it removes,
 * what it keeps and which texts it answers with. The fixture lays out a bundle, a data root and an
 * unrelated folder. Most tests then build an operation on those paths, run it on the fixture's
 * loop and compare its JSON result or error text as one string. The last two leave the removal
 * aside: one drives the operation lock directly, the other checks how the installed path is
 * derived from the environment.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalod/PlatformOperationLock.h"
#include "mirvalod/PlatformUninstallMachineOp.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

// A uid that does not own the test's files.
uid_t someoneElse()
{
    // Files made by the test belong to the effective uid, so root gets 501 and anyone else gets 0;
    // either way the answer differs from geteuid().
    return ::geteuid() == 0 ? 501 : 0;
}

class PlatformUninstallMachineOpTest : public LoopFixture {
protected:
    void SetUp() override
    {
        writeFile(bundle / "Contents/MacOS/mirvalod", "program");
        writeFile(bundle / "Contents/Resources/vendor-seed.json", "{}");
        // The data root and the outside folder are siblings of the bundle, so removing the
        // bundle's tree must leave both files readable.
        writeFile(dataRoot / "daemon/audit.db", "audit");
        writeFile(outside / "keep.txt", "keep");
    }

    std::shared_ptr<const PlatformOperationLock> lock = std::make_shared<const PlatformOperationLock>(loop.executor());

    // Leaving out the owner lets the removal go ahead under whatever uid runs the tests; passing
    // one makes the operation compare it with the bundle's owner.
    PlatformUninstallMachineOp op(std::optional<fs::path> installed, std::optional<uid_t> owner = std::nullopt)
    {
        return PlatformUninstallMachineOp(std::move(installed), dataRoot, lock, owner);
    }

    // The result as JSON text, or the failure's text.
    std::string outcome(const PlatformUninstallMachineOp& op)
    {
        // Folding success and failure into one string lets a test compare either with EXPECT_EQ.
        // Only Error is turned into text; another exception escapes and fails the test.
        try {
            return MirvaloJSON::encode(run(op.execute({}, DaemonOpContext{{}, DaemonPeerVerdict::unverified("t")})));
        } catch (const Error& error) {
            return error.description();
        }
    }

    std::string removedResult() const
    {
        // Encoded by the same function as the real result, so the comparison doesn't depend on a
        // hand-written JSON layout.
        JSONValue::Object result;
        result.emplace("removed", JSONValue::Array{bundle.string()});
        result.emplace("dataPreserved", JSONValue::Array{dataRoot.string()});
        return MirvaloJSON::encode(result);
    }

    // Must stay declared before the three paths, because members are initialized in declaration
    // order and those are built from it.
    TemporaryFolder folder;
    fs::path bundle = folder / "opt/Mirvalo.app";
    fs::path dataRoot = folder / "root";
    fs::path outside = folder / "outside";
};

} // namespace

TEST_F(PlatformUninstallMachineOpTest, RefusesWhatIsNotTheDaemonsBundleAndRemovesNothing)
{
    // The name is judged before existence: "opt" exists, yet it is refused for lacking .app, and
    // "Mirvalo.APP" shows that the suffix is case-sensitive. An empty path ends the message right
    // after the colon.
    const struct {
        std::optional<fs::path> installed;
        std::optional<uid_t> owner;
        std::string failure;
    } cases[] = {
        {std::nullopt, std::nullopt, "el daemon no corre desde una instalación (.app) — nada que desmontar"},
        {folder / "opt", std::nullopt, "la instalación derivada no es un bundle .app: " + (folder / "opt").string()},
        {folder / "opt/Mirvalo.APP", std::nullopt,
         "la instalación derivada no es un bundle .app: " + (folder / "opt/Mirvalo.APP").string()},
        {fs::path(), std::nullopt, "la instalación derivada no es un bundle .app: "},
        {folder / "opt/Other.app", std::nullopt,
         "el bundle instalado no existe: " + (folder / "opt/Other.app").string()},
        {bundle, someoneElse(),
         "el bundle instalado pertenece a uid " + std::to_string(::geteuid()) +
             ", no a root — instalación individual: el desmontaje es user-space, "
             "no del daemon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        EXPECT_EQ(outcome(op(c.installed, c.owner)), c.failure);
        EXPECT_EQ(readFile(bundle / "Contents/MacOS/mirvalod"), "program");
    }
}

TEST_F(PlatformUninstallMachineOpTest, RemovesTheBundleOnlyOnceAndKeepsTheDataRoot)
{
    const PlatformUninstallMachineOp uninstall = op(bundle, ::geteuid());
    EXPECT_EQ(outcome(uninstall), removedResult());
    // symlink_status doesn't follow links, so even a dangling link left at this path would count
    // as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_EQ(readFile(dataRoot / "daemon/audit.db"), "audit");
    // The same object runs twice, so existence has to be checked at each execution, not once at
    // construction.
    EXPECT_EQ(outcome(uninstall), "el bundle instalado no existe: " + bundle.string());
}

TEST_F(PlatformUninstallMachineOpTest, PathsInTheResultAreAbsolute)
{
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path());
    const PlatformUninstallMachineOp uninstall(fs::path("opt/Mirvalo.app"), fs::path("root"), lock, std::nullopt);
    // The working directory is restored before executing, so the expected paths come out only if
    // the constructor already made them absolute.
    fs::current_path(previous);
    EXPECT_EQ(outcome(uninstall), removedResult());
}

TEST_F(PlatformUninstallMachineOpTest, ALinkInsideTheBundleGoesAloneNotWhatItPointsTo)
{
    // One link to a folder and one to a file: a removal that followed them would delete keep.txt
    // or audit.db.
    fs::create_directory_symlink(outside, bundle / "Contents/Resources/outside");
    fs::create_symlink(dataRoot / "daemon/audit.db", bundle / "Contents/audit-link");
    EXPECT_EQ(outcome(op(bundle)), removedResult());
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
    EXPECT_EQ(readFile(dataRoot / "daemon/audit.db"), "audit");
}

TEST_F(PlatformUninstallMachineOpTest, TwoUninstallsAtOnceRemoveOnceAndTheOtherFindsNothing)
{
    // A wide tree, so that the first removal takes a while.
    for (int i = 0; i < 300; ++i) writeFile(bundle / "Contents/Resources" / std::to_string(i), "x");
    const PlatformUninstallMachineOp uninstall = op(bundle);
    auto both = [&]() -> Awaitable<std::vector<std::string>> {
        // The coroutine reaches its captures through this lambda object, so it must outlive both
        // tasks; awaiting them below ensures that.
        auto once = [&]() -> Awaitable<std::string> {
            DaemonOpContext context{{}, DaemonPeerVerdict::unverified("t")};
            try {
                co_return MirvaloJSON::encode(co_await uninstall.execute({}, std::move(context)));
            } catch (const Error& error) {
                co_return error.description();
            }
        };
        // Both are spawned before either is awaited, so that the second can start while the first
        // is still removing.
        const Task<std::string> first = spawn(loop.executor(), once());
        const Task<std::string> second = spawn(loop.executor(), once());
        std::vector<std::string> outcomes;
        outcomes.push_back(co_await first.wait());
        outcomes.push_back(co_await second.wait());
        // Either task may win. Sorting puts the error first, since 'e' comes before the '{' that
        // opens the JSON.
        std::sort(outcomes.begin(), outcomes.end());
        co_return outcomes;
    };
    const std::vector<std::string> outcomes = run(both());
    EXPECT_EQ(outcomes,
              (std::vector<std::string>{"el bundle instalado no existe: " + bundle.string(), removedResult()}));
}

TEST_F(PlatformUninstallMachineOpTest, TheLockRunsOneWorkAtATime)
{
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<int> order;
    auto all = [&]() -> Awaitable<void> {
        std::vector<Task<JSONValue>> tasks;
        for (int i = 0; i < 6; ++i) {
            // i is captured by copy because each work needs its own number after the loop has
            // moved on.
            auto work = [&, i] {
                most = std::max(most.load(), ++running);
                // Holding each work for 20 ms gives an overlap time to show: a second one inside
                // would raise running, and so most, to 2.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                order.push_back(i);
                --running;
                return JSONValue(i);
            };
            tasks.push_back(spawn(loop.executor(), lock->run(work)));
        }
        for (const Task<JSONValue>& task : tasks) co_await task.wait();
    };
    run(all());
    EXPECT_EQ(most.load(), 1);
    // The order of running isn't asserted, only that each of the six works ran exactly once.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(PlatformUninstallMachineOpDerivation, TheVariableIsTakenAsItIsElseTheRunningBundle)
{
    // A relative path without .app comes back unchanged: the derivation neither resolves nor
    // validates it.
    EXPECT_EQ(PlatformUninstallMachineOp::derivedInstalledApp({{"MIRVALO_INSTALLED_APP", "rel/x"}}), fs::path("rel/x"));
    // The test program lies in no bundle.
    EXPECT_EQ(PlatformUninstallMachineOp::derivedInstalledApp(Environment{}), std::nullopt);
}
