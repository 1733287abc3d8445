/*
 * Drives the swap and rollback op in process on temporary folders and compares the disk before and
 * after. A swap takes the sealed staging, checks it against the allowlist under the root, and
 * exchanges a private copy with the installed bundle; the replaced one stays in the slots folder,
 * from which a rollback takes it back. Results and errors are both turned into text, and folder
 * trees too, so a refusal can be shown to change nothing. The staging has to be sealed again after
 * its contents change. The uninstall op shares one lock with the op under test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/Task.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "mirvalod/PlatformApplyUpdateOp.h"
#include "mirvalod/PlatformOperationLock.h"
#include "mirvalod/PlatformSlots.h"
#include "mirvalod/PlatformUninstallMachineOp.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

// Everything below `path` as one text: each entry's relative path, kind, mode, owner and
// contents, in order; "(nada)" when nothing is there.
std::string digest(const fs::path& path)
{
    // lstat looks at the last component itself, so a link there is not taken for a folder. Links
    // earlier in the path are still followed, which lets state() see the slots when `slots` is a
    // link.
    struct stat top {};
    if (::lstat(path.c_str(), &top) != 0) return "(nada)";
    if (!S_ISDIR(top.st_mode)) return "file " + readFile(path);
    std::vector<std::string> lines;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
        struct stat seen {};
        ::lstat(entry.path().c_str(), &seen);
        // The mode is the raw number with the file type in it, so a regular file of mode 0644
        // shows as 33188. A changed kind shows up as well as changed permissions.
        std::string line = fs::relative(entry.path(), path).string() + " " + std::to_string(seen.st_mode) + " " +
                           std::to_string(seen.st_uid);
        // Only regular files are read; opening the FIFO that one test plants would block.
        if (S_ISREG(seen.st_mode)) line += " " + readFile(entry.path());
        // The iterator does not descend into linked folders, so a link is described by its target.
        if (S_ISLNK(seen.st_mode)) line += " -> " + fs::read_symlink(entry.path()).string();
        lines.push_back(line);
    }
    // Directory iteration has no fixed order, and equal trees must give equal texts.
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

class PlatformApplyUpdateOpTest : public LoopFixture {
protected:
    void SetUp() override
    {
        writeFile(installed / "Contents/MacOS/program", "old");
        writeFile(staging / "Mirvalo.app/Contents/MacOS/program", "new");
        writeFile(staging / "Mirvalo.app/Contents/Resources/data", std::string(100000, 'd'));
        writeFile(root / "vendor/allowlist.json", MirvaloJSON::encode(VendorAllowlist{1, {key.vendorKey()}}.toJSON()));
        writeFile(previousPath / "mine", "caller's");
        // Last, because the seal has to cover the staged files written above.
        seal();
    }

    void seal(HashManifest::ArtifactType type = HashManifest::ArtifactType::platform,
              Date expires = *MirvaloJSON::parseDate("2031-01-01T00:00:00Z"))
    {
        // Clears the vendor folder of the staging, so that sealing again with another type or
        // expiry starts from the bundle alone.
        fs::remove_all(staging / "vendor");
        BundleSeal::seal(staging, "net.kelvandor.mirvalo", type, "2.0.0", 2, expires, key);
    }

    JSONValue::Object swapArgs(const std::string& appName = "Mirvalo.app") const
    {
        JSONValue::Object args;
        args.emplace("action", "swap");
        args.emplace("installedApp", installed.string());
        // Always sent, though the op keeps the replaced bundle in its slots; the file "mine" in
        // that folder shows whether it was touched.
        args.emplace("previousPath", previousPath.string());
        args.emplace("stagedRoot", staging.string());
        args.emplace("appName", appName);
        return args;
    }

    JSONValue::Object rollbackArgs() const
    {
        JSONValue::Object args;
        args.emplace("action", "rollback");
        args.emplace("installedApp", installed.string());
        args.emplace("previousPath", previousPath.string());
        args.emplace("failedPath", failedPath.string());
        return args;
    }

    // The result as JSON text, or the failure's text.
    std::string outcome(const DaemonOp& op, JSONValue::Object args)
    {
        try {
            // run() drives the event loop until the op has finished. The caller is an unverified
            // peer, so these outcomes do not depend on a signed client. Errors of type Error
            // become text; anything else fails the test.
            return MirvaloJSON::encode(run(op.execute(std::move(args), {{}, DaemonPeerVerdict::unverified("t")})));
        } catch (const Error& error) {
            return error.description();
        }
    }

    // Covers the trees a swap or rollback could touch. digest() records what lies below a folder
    // and not the folder's own mode, so a changed mode of `slots` itself does not show here.
    std::string state() const
    {
        return "installed:\n" + digest(installed) + "previous:\n" + digest(slots / "previous") + "failed:\n" +
               digest(slots / "failed") + "incoming:\n" + digest(slots / "incoming") + "staging:\n" + digest(staging) +
               "previousPath:\n" + digest(previousPath) + "failedPath:\n" + digest(failedPath);
    }

    // The members below are initialised in this order and build on one another: the paths need the
    // folder, and `op` needs the root, the installed path and the lock.
    TemporaryFolder folder;
    fs::path installed = folder / "opt/Mirvalo.app";
    // Beside the installed bundle, and so normally on the same filesystem, which an exchange by
    // rename requires.
    fs::path slots = folder / "opt/.mirvalod-Mirvalo.app";
    fs::path staging = folder / "staging";
    fs::path root = folder / "root";
    fs::path previousPath = folder / "caller/previous";
    fs::path failedPath = folder / "caller/failed";
    Ed25519KeyPair key{"k1"};
    std::shared_ptr<const PlatformOperationLock> lock = std::make_shared<const PlatformOperationLock>(loop.executor());
    // The last argument is true only when the tests run as root; the installed tree is then
    // expected to belong to uid 0 and gid 0.
    PlatformApplyUpdateOp op{root, installed, lock, ::geteuid() == 0};
    const std::string swapped = R"({"swapped":true,"to":"2.0.0"})";
};

} // namespace

TEST_F(PlatformApplyUpdateOpTest, RefusalsChangeNothingAndLeaveNoCopy)
{
    // A swap that went through first, so that "previous" holds a bundle to keep.
    ASSERT_EQ(outcome(op, swapArgs()), swapped);
    // The staging differs from what is installed and is sealed again, so a swap that wrongly went
    // through would show in state().
    writeFile(staging / "Mirvalo.app/Contents/MacOS/program", "newer");
    seal();
    const fs::path other = folder / "opt/Other.app";
    const fs::path plain = folder / "opt/Mirvalo";
    // Changes only installedApp, leaving the rest of the arguments acceptable.
    const auto withInstalled = [](JSONValue::Object args, const fs::path& path) {
        args.insert_or_assign("installedApp", path.string());
        return args;
    };
    // The cases build on each other and must keep their order: the allowlist moved away in one is
    // put back by the next, the service seal is replaced by the case after it, and the link is
    // removed before the FIFO is made.
    const struct {
        std::string name;
        std::function<void()> prepare;
        JSONValue::Object args;
        std::string failure;
    } cases[] = {
        {"not .app, swap", [] {}, withInstalled(swapArgs(), plain),
         "installedApp debe ser un bundle .app: " + plain.string()},
        {"not .app, rollback", [] {}, withInstalled(rollbackArgs(), plain),
         "installedApp debe ser un bundle .app: " + plain.string()},
        {"another installation", [] {}, withInstalled(swapArgs(), other),
         "installedApp no es la instalación de este daemon: " + other.string()},
        {"no allowlist", [&] { fs::rename(root / "vendor/allowlist.json", root / "vendor/away"); }, swapArgs(),
         "gate vendor del daemon sin provisionar (" + (root / "vendor/allowlist.json").string() +
             ") — root no intercambia lo que no puede verificar"},
        {"expired a second ago",
         [&] {
             fs::rename(root / "vendor/away", root / "vendor/allowlist.json");
             // The time is cut to whole seconds before one is taken off: at 10.7 s it becomes 10,
             // then 9, so the seal has already expired whenever this runs.
             seal(HashManifest::ArtifactType::platform,
                  std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                      std::chrono::seconds(1));
         },
         swapArgs(), "manifest vencido: expiró"},
        {"a service artifact", [&] { seal(HashManifest::ArtifactType::service); }, swapArgs(),
         "el artefacto staged no es de plataforma"},
        {"app name climbing out", [&] { seal(); }, swapArgs("../M.app"), "el artefacto verificado no trae ../M.app"},
        {"app name of two components", [] {}, swapArgs("a/M.app"), "el artefacto verificado no trae a/M.app"},
        {"app name absent", [] {}, swapArgs("M.app"), "el artefacto verificado no trae M.app"},
        {"a link in the staging", [&] { fs::create_symlink("/etc/passwd", staging / "Mirvalo.app/Contents/link"); },
         swapArgs(), "no es un archivo regular (symlinks no permitidos): Mirvalo.app/Contents/link"},
        {"a FIFO in the staging",
         [&] {
             // With the link still there the walk could stop at it and never report the FIFO.
             fs::remove(staging / "Mirvalo.app/Contents/link");
             ASSERT_EQ(::mkfifo((staging / "Mirvalo.app/Contents/fifo").c_str(), 0644), 0);
         },
         swapArgs(), "no es un archivo regular (symlinks no permitidos): Mirvalo.app/Contents/fifo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        // Taken after prepare(), so that only the op's own changes count as a difference.
        const std::string before = state();
        EXPECT_THAT(outcome(op, c.args), HasSubstr(c.failure));
        EXPECT_EQ(state(), before);
        // Equal states alone would also accept a copy that an earlier case had left behind.
        EXPECT_FALSE(fs::exists(slots / "incoming"));
    }
}

TEST_F(PlatformApplyUpdateOpTest, SlotsAreUsedOnlyAsThePrivateFolderOfTheDaemonsUser)
{
    // What an interrupted swap left goes before the next one.
    writeFile(slots / "incoming/Mirvalo.app/stale", "stale");
    // writeFile made this folder with ordinary permissions, and the op accepts it only with 0700,
    // as the refusals below show.
    fs::permissions(slots, fs::perms::owner_all);
    ASSERT_EQ(outcome(op, swapArgs()), swapped);
    EXPECT_FALSE(fs::exists(slots / "incoming"));

    const std::string refusal =
        "la carpeta de versiones del daemon no es suya o no es privada (0700): " + slots.string();
    // Same owner and contents, only readable by others now; that alone must stop both swap and
    // rollback.
    fs::permissions(slots, fs::perms(0755));
    std::string before = state();
    EXPECT_EQ(outcome(op, swapArgs()), refusal);
    EXPECT_EQ(outcome(op, rollbackArgs()), refusal);
    EXPECT_EQ(state(), before);

    // A link in its place, to a folder that would pass.
    fs::permissions(slots, fs::perms::owner_all);
    // The folder behind the link has the right owner and mode, so the refusal can only be about
    // the link itself.
    fs::rename(slots, folder / "elsewhere");
    fs::create_directory_symlink(folder / "elsewhere", slots);
    before = state();
    EXPECT_EQ(outcome(op, swapArgs()), refusal);
    EXPECT_EQ(outcome(op, rollbackArgs()), refusal);
    EXPECT_EQ(state(), before);
}

// Follows three versions: after the first swap "new" is installed and "old" is in the slot; after
// the second "newer" is installed, "new" is in the slot and "old" has no place left.
TEST_F(PlatformApplyUpdateOpTest, TheSlotsOlderBundleGoesAfterASuccessfulSwap)
{
    ASSERT_EQ(outcome(op, swapArgs()), swapped);
    writeFile(staging / "Mirvalo.app/Contents/MacOS/program", "newer");
    seal();
    ASSERT_EQ(outcome(op, swapArgs()), swapped);
    EXPECT_EQ(readFile(installed / "Contents/MacOS/program"), "newer");
    EXPECT_EQ(readFile(slots / "previous/Contents/MacOS/program"), "new");
    // "old" is removed in the background; nothing else is left in the slots.
    EXPECT_TRUE(eventually([&] {
        // Polled because the removal goes on after the answer. The names must be exactly
        // "previous", so a leftover under any other name keeps the condition false.
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(slots)) names.push_back(entry.path().filename());
        return names == std::vector<std::string>{"previous"};
    }));
}

TEST_F(PlatformApplyUpdateOpTest, WithoutAnInstallationThereIsNothingToSwap)
{
    // Root, lock and arguments are all usable; only the installation is missing, so that is what
    // the refusal is about.
    const PlatformApplyUpdateOp none(root, std::nullopt, lock, false);
    EXPECT_EQ(outcome(none, swapArgs()), "el daemon no corre desde una instalación (.app) — nada que intercambiar");
    // The ".app" check still comes first.
    JSONValue::Object args = rollbackArgs();
    args.insert_or_assign("installedApp", "x");
    EXPECT_THAT(outcome(none, args), HasSubstr("installedApp debe ser un bundle .app: "));
}

TEST_F(PlatformApplyUpdateOpTest, SwapInstallsTheVerifiedCopyAndKeepsTheReplacedBundleInItsSlot)
{
    ::chmod((staging / "Mirvalo.app/Contents/MacOS/program").c_str(), 06777);
    // Taken after the chmod above. The mode was changed after sealing and the swap still succeeds,
    // so modes are not part of what the seal checks; the copy has to get its own.
    const std::string staged = digest(staging);
    const std::string callers = digest(previousPath);
    EXPECT_EQ(outcome(op, swapArgs()), swapped);
    EXPECT_EQ(readFile(installed / "Contents/MacOS/program"), "new");
    EXPECT_EQ(readFile(slots / "previous/Contents/MacOS/program"), "old");
    EXPECT_EQ(digest(staging), staged);
    EXPECT_EQ(digest(previousPath), callers);
    EXPECT_FALSE(fs::exists(slots / "incoming"));
    struct stat seen {};
    ASSERT_EQ(::lstat(slots.c_str(), &seen), 0);
    // The op made this folder itself, with the private mode it later insists on.
    EXPECT_EQ(seen.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((installed / "Contents/MacOS/program").c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 07777, 0755u);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(installed)) {
        ASSERT_EQ(::lstat(entry.path().c_str(), &seen), 0);
        // The mask picks setuid, setgid, sticky and write for group and others. The staged 06777 &
        // 07022 would give 06022, while the expected 0755 gives 0.
        EXPECT_EQ(seen.st_mode & 07022, 0u) << entry.path();
        // Only root can give files away, so ownership is checked only then.
        if (::geteuid() == 0) {
            EXPECT_EQ(seen.st_uid, 0u) << entry.path();
            EXPECT_EQ(seen.st_gid, 0u) << entry.path();
        }
    }
}

TEST_F(PlatformApplyUpdateOpTest, RollbackPutsThePreviousBackAndKeepsTheFailedOne)
{
    // Whatever lies at "previousPath" is never installed, and an empty slot changes nothing.
    writeFile(previousPath / "Contents/MacOS/program", "planted");
    // The slot is still empty here while the caller's folder holds a complete-looking program, so
    // a rollback that trusted the request would install "planted".
    const std::string empty = state();
    EXPECT_EQ(outcome(op, rollbackArgs()), "sin versión anterior cacheada en " + (slots / "previous").string());
    EXPECT_EQ(state(), empty);

    ASSERT_EQ(outcome(op, swapArgs()), swapped);
    EXPECT_EQ(outcome(op, rollbackArgs()), R"({"rolledback":true})");
    EXPECT_EQ(readFile(installed / "Contents/MacOS/program"), "old");
    EXPECT_EQ(readFile(slots / "failed/Contents/MacOS/program"), "new");
    // The request's failedPath is not used; the failed bundle went to the slot checked above.
    EXPECT_FALSE(fs::exists(failedPath));
    EXPECT_EQ(readFile(previousPath / "Contents/MacOS/program"), "planted");

    // The rollback used up the slot, so a second one finds nothing and cannot bring the failed
    // version back.
    const std::string after = state();
    EXPECT_EQ(outcome(op, rollbackArgs()), "sin versión anterior cacheada en " + (slots / "previous").string());
    EXPECT_EQ(state(), after);
}

TEST_F(PlatformApplyUpdateOpTest, AMissingInstalledBundleFailsTheExchangeAndKeepsThePrevious)
{
    ASSERT_EQ(outcome(op, swapArgs()), swapped);
    // The exchange needs both names to exist, so without the installed bundle it fails with errno
    // 2, ENOENT. By then the copy has been made and must be cleaned up, while "previous" still
    // holds "old".
    fs::remove_all(installed);
    const std::string before = state();
    EXPECT_EQ(outcome(op, swapArgs()), "renamex_np(RENAME_SWAP) falló: errno 2");
    EXPECT_EQ(state(), before);
}

// The file may change between being checked and being installed. Each swap may succeed or be
// refused, but the installed bytes must be the sealed ones.
TEST_F(PlatformApplyUpdateOpTest, AStagedFileRewrittenDuringTheSwapNeverGetsInstalled)
{
    const std::string original = readFile(staging / "Mirvalo.app/Contents/Resources/data");
    std::atomic<bool> stop{false};
    std::thread rewriter([&] {
        // Even rounds write the sealed bytes and odd ones a different text of the same length, so
        // the size alone does not give the change away.
        for (int round = 0; !stop; ++round)
            writeFile(staging / "Mirvalo.app/Contents/Resources/data", std::string(100000, round % 2 ? 'x' : 'd'));
    });
    std::vector<std::string> outcomes;
    for (int i = 0; i < 10; ++i) outcomes.push_back(outcome(op, swapArgs()));
    stop = true;
    // Joined before the results are examined; destroying a thread that is still joinable would end
    // the whole test program.
    rewriter.join();
    for (const std::string& result : outcomes) {
        if (result == swapped) continue;
        EXPECT_THAT(result, ::testing::AnyOf(HasSubstr("hash"), HasSubstr("SHA"), HasSubstr("data"))) << result;
    }
    // The bundle from SetUp has no such file, so it exists only if at least one swap went through.
    if (fs::exists(installed / "Contents/Resources/data")) {
        EXPECT_EQ(readFile(installed / "Contents/Resources/data"), original);
    }
    EXPECT_FALSE(fs::exists(slots / "incoming"));
}

TEST_F(PlatformApplyUpdateOpTest, SwapRollbackAndUninstallSentTogetherRunOneAtATime)
{
    // Given the same lock object as `op`; with a lock of its own it would not wait for swaps and
    // rollbacks.
    const PlatformUninstallMachineOp uninstall(installed, root, lock, std::nullopt);
    ASSERT_EQ(outcome(op, swapArgs()), swapped);
    auto all = [&]() -> Awaitable<std::vector<std::string>> {
        // The arguments are taken by value so that they live in the coroutine's frame, while
        // `target` is a reference to an op that outlives the run. Errors become text here, so one
        // refusal does not end the others.
        auto one = [&](const DaemonOp& target, JSONValue::Object args) -> Awaitable<std::string> {
            DaemonOpContext context{{}, DaemonPeerVerdict::unverified("t")};
            try {
                co_return MirvaloJSON::encode(co_await target.execute(std::move(args), std::move(context)));
            } catch (const Error& error) {
                co_return error.description();
            }
        };
        // All seven operations, three swaps, three rollbacks and the uninstall, are spawned before
        // the first wait, so they compete for the lock.
        std::vector<Task<std::string>> tasks;
        for (int round = 0; round < 3; ++round) {
            tasks.push_back(spawn(loop.executor(), one(op, swapArgs())));
            tasks.push_back(spawn(loop.executor(), one(op, rollbackArgs())));
        }
        tasks.push_back(spawn(loop.executor(), one(uninstall, {})));
        std::vector<std::string> outcomes;
        // Waited for in the order of spawning, not of finishing, which makes the last entry the
        // uninstall's. Waiting for all of them also keeps `one` alive until the last has ended.
        for (const Task<std::string>& task : tasks) outcomes.push_back(co_await task.wait());
        co_return outcomes;
    };
    const std::vector<std::string> outcomes = run(all());
    // Whatever the order, no copy is left; the uninstall, whenever it ran, took the slots
    // with the bundle, and after it nothing is swapped in again.
    EXPECT_FALSE(fs::exists(slots / "incoming"));
    // An exchange leaves a bundle at the installed path throughout, so the uninstall finds one at
    // whatever point it gets its turn.
    EXPECT_NE(outcomes.back().find("removed"), std::string::npos) << outcomes.back();
    if (!fs::exists(installed)) {
        EXPECT_FALSE(fs::exists(slots / "previous"));
    } else {
        EXPECT_TRUE(readFile(installed / "Contents/MacOS/program") == "new" ||
                    readFile(installed / "Contents/MacOS/program") == "old");
    }
}

TEST_F(PlatformApplyUpdateOpTest, UninstallTakesTheSlotsWithTheBundle)
{
    ASSERT_EQ(outcome(op, swapArgs()), swapped);
    const PlatformUninstallMachineOp uninstall(installed, root, lock, std::nullopt);
    // Encoded by the same encoder as the op's answer, so key order and the escaping of slashes
    // agree.
    JSONValue::Object result;
    result.emplace("removed", JSONValue::Array{installed.string()});
    result.emplace("dataPreserved", JSONValue::Array{root.string()});
    EXPECT_EQ(outcome(uninstall, {}), MirvaloJSON::encode(result));
    EXPECT_FALSE(fs::exists(installed));
    // The slots folder itself goes too, with the "old" bundle that the swap had left in it, while
    // the root reported as preserved stays.
    EXPECT_FALSE(fs::exists(slots));
    EXPECT_TRUE(fs::exists(root / "vendor/allowlist.json"));
}
