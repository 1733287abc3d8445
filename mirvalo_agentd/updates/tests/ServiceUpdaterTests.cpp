// The service updater's whole road on a temporary data root, with a real bus, supervisor, configuration manager
// and tool broker, and services that are the scriptable test service: a healthy update, a rollback, a failed
// hook, the lock between updates, and kill -9 of the agent before each file step (in a forked child).

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <variant>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloBus/BusServer.h"
#include "MirvaloBus/tests/BusTestSupport.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "mirvalo_agentd/trust/VendorTrust.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/supervision/LogBuffer.h"
#include "mirvalo_agentd/supervision/PidRegistry.h"
#include "mirvalo_agentd/supervision/ServiceRegistry.h"
#include "mirvalo_agentd/tools/ToolBroker.h"
#include "mirvalo_agentd/updates/ServiceUpdater.h"
#include "tests/support/Eventually.h"
#include "tests/support/JSONText.h"
#include "tests/support/TemporaryFolder.h"
#include "mirvalo_agentd/updates/tests/TreeContents.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::TemporaryFolder;
using testsupport::readFile;
using testsupport::treeOf;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// The manifest id of the bundles built here. It also names the service's config layer, its state
// folder and its key in "vendor/installed.json", so the fixtures must write those under this same
// text.
const std::string serviceId = "net.example.alpha";
// The installed folder's name below "services" and "previous". An artifact may come under another
// name, as in the first test, and the update still has to place it under this one.
const std::string folderName = "alpha.mirvaloservice";

// Accepts whatever bundle it is given, so unsealed test bundles load. The vendor gate is a
// separate part of the updater, which stays null unless a test passes a `VendorTrust`.
class AcceptEverything final : public BundleVerifier {
public:
    void verify(const fs::path&, const ServiceManifest&) const override {}
};

// The defaults describe the old, healthy version 1.0.0, and a test names just what differs.
// Designated initializers have to follow the order of the fields here, so moving a field breaks
// the tests that set several.
struct BundleOptions {
    std::string version = "1.0.0";
    JSONValue behaviour = JSONValue::Object{};
    RestartPolicy::Mode restart = RestartPolicy::Mode::always;
    std::vector<std::string> migrationsFrom{};
    std::optional<JSONValue> hook{};
    std::optional<std::int64_t> sealedMonotonic{}; // sealed by the test vendor key (the program copied, not linked)
};

// The fixed 32-byte seed gives the same key at each call, so a bundle sealed here matches the key
// that the downgrade test puts in its allowlist.
const Ed25519KeyPair& vendorKey()
{
    static const Ed25519KeyPair key(std::vector<std::uint8_t>(32, 7), "k1");
    return key;
}

// A bundle folder: "manifest.json", "bin/alpha" (a link to the test service) and its behaviour and hook files.
void makeBundle(const fs::path& folder, const BundleOptions& options)
{
    ServiceManifest manifest;
    manifest.id = serviceId;
    manifest.version = options.version;
    manifest.displayName = "Alpha";
    manifest.executables = {{"linux-x86_64", "bin/alpha"}};
    manifest.restartPolicy.mode = options.restart;
    // No pause before a restart, so backoff does not eat into the time a test waits for the
    // service to run.
    manifest.restartPolicy.backoffSeconds = {0};
    for (const std::string& from : options.migrationsFrom) manifest.migrations.push_back(ConfigMigration{from});
    fs::create_directories(folder / "bin");
    writeFile(folder / "manifest.json", MirvaloJSON::encode(manifest.toJSON()));
    if (options.sealedMonotonic) {
        fs::copy_file(MIRVALO_TEST_SERVICE, folder / "bin/alpha");
    } else {
        // A link already at this path makes the call throw, so a folder must be removed before a
        // bundle is built in it again.
        fs::create_symlink(MIRVALO_TEST_SERVICE, folder / "bin/alpha");
    }
    writeFile(folder / "bin/behaviour.json", MirvaloJSON::encode(options.behaviour));
    if (options.hook) writeFile(folder / "bin/hook.json", MirvaloJSON::encode(*options.hook));
    if (options.sealedMonotonic) {
        // Sealing comes last, once the manifest, program, behaviour and hook files are in the
        // folder: a file written after it would not be part of what was sealed.
        BundleSeal::seal(folder, serviceId, HashManifest::ArtifactType::service, options.version,
            *options.sealedMonotonic, *MirvaloJSON::parseDate("2031-01-01T00:00:00Z"), vendorKey());
    }
}

// The parts of an agent that an update uses, on a data root: bus, supervisor (bootstrapped with the bundles in
// "services"), configuration manager, tool broker and the updater, whose staging copies the artifact folder
// `artifacts/<url>` instead of downloading a zip.
class UpdateAgent {
public:
    // Builds the parts in the order of their dependencies and bootstraps the services last. It
    // returns without waiting for the service to run, so tests call `runningVersion` before they
    // start an update.
    explicit UpdateAgent(fs::path root, ServiceUpdater::StepObserver observer = {},
        std::shared_ptr<VendorTrust> vendorTrust = nullptr)
        : root_(std::move(root))
    {
        // The loop must turn before the first `run`, which blocks this thread until a loop thread
        // has finished the coroutine.
        loop_.start();
        Logger logger = logs_.logger("net.kelvandor.mirvalo.agentd", LogLevel::debug);
        // The bus needs its identity check before the supervisor exists, and the supervisor needs
        // the bus. The hook breaks that circle: its check goes into the bus configuration now, and
        // the supervisor is attached once made.
        identity_ = Supervisor::IdentityHook::make();
        BusServer::Configuration config;
        config.socketPath = (root_ / "run/bus.sock").string();
        config.identityCheck = identity_->check();
        // The socket, the pid file, the audit database and the payloads all live below "run", so
        // the folder has to exist before the bus starts.
        fs::create_directories(root_ / "run");
        bus_ = BusServer::make(config, logs_.logger("net.kelvandor.mirvalo.bus"), &loop_);
        run(bus_->start());
        supervisor_ = Supervisor::make(loop_.executor(), bus_, config.socketPath, root_,
            PidRegistry(root_ / "run/pids.json", logger), std::make_shared<LogBuffer>(loop_.executor()), logger,
            timings());
        identity_->attach(supervisor_);
        configManager_ = std::make_shared<ConfigManager>(loop_.executor(), root_ / "config", logger);
        database_ = std::make_shared<SQLiteDatabase>((root_ / "run/audit.sqlite").string());
        broker_ = ToolBroker::make(loop_.executor(), std::make_shared<AuditStore>(database_), logger, root_ / "run/payloads");

        ServiceUpdater::Parts parts;
        parts.rootURL = root_;
        parts.verifier = std::make_shared<AcceptEverything>();
        parts.vendorTrust = std::move(vendorTrust);
        parts.supervisor = supervisor_;
        parts.configManager = configManager_;
        parts.broker = broker_;
        parts.logger = logger;
        // The callback holds its own reference to the event list, not to the agent. Nothing
        // suspends while the mutex is held, so it is unlocked on the thread that locked it. An
        // event without payload is recorded with an empty text.
        parts.publish = [events = events_](std::string type, std::optional<JSONValue> payload) -> Awaitable<void> {
            std::lock_guard lock(events->mutex);
            events->list.emplace_back(std::move(type), payload ? testsupport::text(*payload) : "");
            co_return;
        };
        // Stands in for the download: checksum and suffix are ignored. With root "/tmp/x" and url
        // "a.mirvaloservice" it copies "/tmp/x-artifacts/a.mirvaloservice" to
        // "extracted/a.mirvaloservice" in the staging folder and returns that path, so the
        // artifact keeps its own folder name.
        parts.stage = [root = root_](std::string url, std::string, fs::path staging,
                          std::string suffix) -> Awaitable<fs::path> {
            const fs::path source = root.parent_path() / (root.filename().string() + "-artifacts") / url;
            const fs::path extracted = staging / "extracted" / source.filename();
            fs::create_directories(staging / "extracted");
            // Links are copied as links, so the staged "bin/alpha" still points at the test
            // service instead of becoming a copy of it.
            fs::copy(source, extracted, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            co_return extracted;
        };
        // The failed-hook test expects this limit in its error text ("hook excedió 2s"), so the
        // two change together.
        parts.hookTimeLimit = 2s;
        parts.stepObserver = std::move(observer);
        updater_ = std::make_unique<ServiceUpdater>(std::move(parts));

        const ServiceRegistry registry(logger, std::make_shared<AcceptEverything>());
        run(supervisor_->bootstrap(registry.scan(root_ / "services")));
    }

    // The updater goes first, as it shares the supervisor. The supervisor then shuts down while
    // the bus still works, and the loop stops last because both `run` calls need its threads.
    ~UpdateAgent()
    {
        updater_.reset();
        run(supervisor_->shutdown());
        supervisor_.reset();
        run(bus_->stop());
        bus_.reset();
        loop_.stop();
    }

    // The hello timeout of 10 s fits inside the 30 s that `runningVersion` waits. The health
    // interval of 600000 ms is ten minutes, far beyond any single wait here, so periodic health
    // checks stay out of the tests' way.
    static SupervisorTimings timings()
    {
        return SupervisorTimings::fromEnvironment(Environment{{"MIRVALO_HELLO_TIMEOUT_MS", "10000"},
            {"MIRVALO_STOP_DEADLINE_MS", "3000"}, {"MIRVALO_HEALTH_INTERVAL_MS", "600000"}});
    }

    // Runs a coroutine on a strand of its own and blocks the calling thread for its result. An
    // exception of the coroutine is thrown again here by `get`. Call it from a test thread, not
    // from the loop, whose threads have to finish the work.
    template <class T>
    T run(Awaitable<T> body)
    {
        auto result = boost::asio::co_spawn(makeStrand(loop_.executor()), std::move(body), boost::asio::use_future);
        if (result.wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "an operation did not end within 120 s";
            // Returning is no option: the coroutine may still be using objects of the caller, so
            // the process ends instead.
            std::abort();
        }
        return result.get();
    }

    // The reply as JSON text, or the error's text.
    std::string update(std::string artifact, std::optional<std::string> expectedId = std::nullopt,
        bool allowDowngrade = false)
    {
        // The coroutine reads its captures through the lambda object. That temporary lives until
        // the end of this full expression, and `run` blocks inside it, so the captures outlast the
        // coroutine.
        return run([this, artifact, expectedId, allowDowngrade]() -> Awaitable<std::string> {
            try {
                // Any text will do, since the staging of these tests does not look at the
                // checksum.
                std::string sha256 = "abc";
                JSONValue reply = co_await updater_->update(artifact, std::move(sha256), expectedId, allowDowngrade);
                co_return testsupport::text(reply);
            } catch (const std::exception& error) {
                co_return std::string(error.what());
            }
        }());
    }

    // The supervisor's current entry for the test service, asked for on the loop, or nothing when
    // it lists no service with that id.
    std::optional<Supervisor::StatusReport> report()
    {
        for (const auto& report : run(supervisor_->status())) {
            if (report.id == serviceId) return report;
        }
        return std::nullopt;
    }

    // Polls for up to 30 s. State alone would not do: around an update the other version may be
    // the one running, so version and pid have to match in the same report.
    bool runningVersion(const std::string& version)
    {
        return testsupport::eventually([&] {
            auto found = report();
            return found && found->state == ServiceState::running && found->version == version && found->pid;
        }, 30s);
    }

    // Returns a copy made under the lock, because `publish` appends from a loop thread.
    std::vector<std::pair<std::string, std::string>> events()
    {
        std::lock_guard lock(events_->mutex);
        return events_->list;
    }

    Supervisor& supervisor() { return *supervisor_; }
    const ServiceUpdater& updater() { return *updater_; }
    mirvalo::testing::LogCapture& logs() { return logs_; }

private:
    struct Events {
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> list;
    };
    fs::path root_;
    // Declared ahead of the members that are given its executor, so it is destroyed after them.
    EventLoop loop_{4};
    mirvalo::testing::LogCapture logs_;
    std::shared_ptr<Supervisor::IdentityHook> identity_;
    std::shared_ptr<BusServer> bus_;
    std::shared_ptr<Supervisor> supervisor_;
    std::shared_ptr<ConfigManager> configManager_;
    std::shared_ptr<SQLiteDatabase> database_;
    std::shared_ptr<ToolBroker> broker_;
    std::unique_ptr<ServiceUpdater> updater_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// Reads the version from the bundle on disk, which shows what is in place; `runningVersion` tells
// what actually runs.
std::string manifestVersionOf(const fs::path& bundle)
{
    return *MirvaloJSON::decode(readFile(bundle / "manifest.json")).find("version")->stringValue();
}

// Runs `body` in a forked child (this process keeps no thread of its own for a later fork): its return value as
// the child's exit status, or minus the signal that ended it.
template <class Body>
int inChild(Body body)
{
    // Test expectations that fail in the child do not reach the parent's results, so a body
    // reports through its return value. `_exit` skips the exit handlers and static destructors the
    // child inherited from the test process.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    // A signal may interrupt the wait before the child has ended; then it is simply repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A body that returns 1 gives 1, and a child killed by SIGKILL, signal 9, gives -9, so the two
    // kinds of ending cannot be confused.
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

class ServiceUpdaterTest : public ::testing::Test {
protected:
    // Installs version 1.0.0 together with a config layer and a state file, so a rollback has real
    // content to bring back. The grace window is shortened to 300 ms before any agent is made.
    ServiceUpdaterTest()
    {
        ::setenv("MIRVALO_UPDATE_GRACE_MS", "300", 1);
        makeBundle(root / "services" / folderName, BundleOptions{});
        writeFile(root / "config" / (serviceId + ".local.json"), "{\"a\":1}");
        writeFile(root / "state" / serviceId / "data", "estado 1.0.0");
    }
    ~ServiceUpdaterTest() override
    {
        ::unsetenv("MIRVALO_UPDATE_GRACE_MS");
        std::error_code ignored;
        // The artifacts lie beside the root, not in it, so the temporary folder does not remove
        // them. The error code keeps a failed removal from throwing out of a destructor.
        fs::remove_all(artifacts, ignored);
    }

    // An artifact under `name` (the bundle folder's name inside the zip).
    void artifact(const std::string& name, BundleOptions options) { makeBundle(artifacts / name, options); }

    std::string manifestVersion(const fs::path& bundle) { return manifestVersionOf(bundle); }

    // The base folder is kept short because "run/bus.sock" lies below it, and the path of a Unix
    // socket is limited to roughly a hundred bytes.
    TemporaryFolder root{"mirvalo-upd", "/tmp"};
    // Must give the same path that the agent's staging works out from its root. It reads `root`,
    // so it has to be declared after it.
    fs::path artifacts = root.path().parent_path() / (root.path().filename().string() + "-artifacts");
};

TEST_F(ServiceUpdaterTest, AHealthyUpdateKeepsTheOldBundleInPreviousAndTheOldFolderName)
{
    // The artifact's folder name differs from the installed one on purpose; the checks below show
    // that the name does not carry over.
    artifact("otro-nombre.mirvaloservice", BundleOptions{.version = "1.1.0"});
    UpdateAgent agent(root.path());
    ASSERT_TRUE(agent.runningVersion("1.0.0"));
    // Both sides pass through the same JSON encoder, so spacing in the literal does not matter.
    EXPECT_EQ(agent.update("otro-nombre.mirvaloservice", serviceId),
        testsupport::text(testsupport::json(R"({"updated": "net.example.alpha", "from": "1.0.0", "to": "1.1.0"})")));
    EXPECT_EQ(manifestVersion(root / "services" / folderName), "1.1.0");
    EXPECT_EQ(manifestVersion(root / "previous" / folderName), "1.0.0");
    EXPECT_FALSE(fs::exists(root / "services/otro-nombre.mirvaloservice"));
    EXPECT_TRUE(agent.runningVersion("1.1.0"));
    ASSERT_EQ(agent.events().size(), 1u);
    EXPECT_EQ(agent.events()[0].first, "update.applied");
    EXPECT_EQ(agent.events()[0].second,
        testsupport::text(testsupport::json(R"({"id": "net.example.alpha", "from": "1.0.0", "to": "1.1.0"})")));
    EXPECT_TRUE(fs::is_empty(root / "staging")) << "the staging folder goes";
}

TEST_F(ServiceUpdaterTest, ANewVersionThatFailsIsRolledBackByteForByte)
{
    // Exits 1 before its hello, never restarted: failed.
    artifact("alpha.mirvaloservice", BundleOptions{.version = "1.1.0",
        .behaviour = testsupport::json(R"({"hello": false, "exitAfterMs": 0, "exitCode": 1})"),
        .restart = RestartPolicy::Mode::never});
    UpdateAgent agent(root.path());
    ASSERT_TRUE(agent.runningVersion("1.0.0"));
    // The files the test service itself writes into its folder (its starts and its hello) aside.
    auto bundleFiles = [&] {
        auto files = treeOf(root / "services" / folderName);
        files.erase("bin/starts.log");
        files.erase("bin/hello.json");
        return files;
    };
    // The snapshots are taken once 1.0.0 runs, so whatever its first start wrote is already part
    // of them.
    const auto bundleBefore = bundleFiles();
    const auto configBefore = treeOf(root / "config");
    const auto stateBefore = treeOf(root / "state");
    EXPECT_EQ(agent.update("alpha.mirvaloservice"),
        "update de net.example.alpha 1.0.0→1.1.0 falló la ventana de gracia (estado failed (exit 1)) — rollback a "
        "1.0.0 aplicado");
    EXPECT_EQ(bundleFiles(), bundleBefore);
    EXPECT_EQ(treeOf(root / "config"), configBefore);
    EXPECT_EQ(treeOf(root / "state"), stateBefore);
    // The old bundle was moved back into "services", so a rollback leaves no parked copy behind.
    EXPECT_FALSE(fs::exists(root / "previous" / folderName));
    EXPECT_TRUE(agent.runningVersion("1.0.0"));
    ASSERT_EQ(agent.events().size(), 1u);
    EXPECT_EQ(agent.events()[0].first, "update.rolledback");
    EXPECT_NE(agent.events()[0].second.find("estado failed (exit 1)"), std::string::npos);
}

TEST_F(ServiceUpdaterTest, AFailedHookLeavesTheOldVersionRunningUntouched)
{
    // Two ways for a migration hook to fail. The first changes the config and exits with 3, so
    // that change must be undone. The second ignores SIGTERM, has a writing child and would last
    // 60 s, far past the 2 s limit.
    struct Case {
        const char* hook;
        const char* error;
    };
    for (const Case& test : {
             Case{R"({"exitCode": 3, "writeConfig": "migrado"})", "migración de config falló: hook salió con código 3"},
             Case{R"({"ignoreSigterm": true, "writerChild": true, "delayMs": 60000})",
                 "migración de config falló: hook excedió 2s"},
         }) {
        SCOPED_TRACE(test.hook);
        // The second case builds its artifact under the same name, and creating the program's link
        // over an existing one would throw.
        fs::remove_all(artifacts);
        artifact("alpha.mirvaloservice", BundleOptions{.version = "1.1.0", .migrationsFrom = {">=1.0.0"},
            .hook = testsupport::json(test.hook)});
        UpdateAgent agent(root.path());
        ASSERT_TRUE(agent.runningVersion("1.0.0"));
        // The same pid after the failed update proves more than the same version would: a stop and
        // a fresh start of 1.0.0 would change it.
        const auto pid = agent.report()->pid;
        const auto configBefore = treeOf(root / "config");
        EXPECT_EQ(agent.update("alpha.mirvaloservice"), test.error);
        // Gives a writer that outlived its hook the time to touch the config again before the
        // comparison.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(treeOf(root / "config"), configBefore) << "restored, and nothing writes it any more";
        EXPECT_EQ(agent.report()->pid, pid) << "the old version never stopped";
        EXPECT_EQ(manifestVersion(root / "services" / folderName), "1.0.0");
        EXPECT_TRUE(agent.events().empty());
    }
}

TEST_F(ServiceUpdaterTest, TwoUpdatesOfOneServiceRunOneAfterTheOther)
{
    artifact("a.mirvaloservice", BundleOptions{.version = "1.1.0"});
    artifact("b.mirvaloservice", BundleOptions{.version = "1.2.0"});
    // The observer refers to these two locals and runs on loop threads. They are declared before
    // the agent so that they outlive it.
    std::mutex mutex;
    std::vector<std::string> steps;
    UpdateAgent agent(root.path(), [&](std::string_view step) {
        std::lock_guard lock(mutex);
        steps.emplace_back(step);
    });
    ASSERT_TRUE(agent.runningVersion("1.0.0"));
    auto first = std::async(std::launch::async, [&] { return agent.update("a.mirvaloservice"); });
    auto second = std::async(std::launch::async, [&] { return agent.update("b.mirvaloservice"); });
    const std::string one = first.get();
    const std::string two = second.get();
    // Either update may get the lock first. If 1.2.0 wins, the other goes from 1.2.0 down to
    // 1.1.0, and that succeeds too, since this agent has no vendor gate.
    EXPECT_NE(one.find("\"updated\""), std::string::npos) << one;
    EXPECT_NE(two.find("\"updated\""), std::string::npos) << two;
    // Each road runs whole, from "stage" to "commit", before the other begins.
    std::vector<std::string> marks;
    for (const std::string& step : steps) {
        if (step == "stage" || step == "commit") marks.push_back(step);
    }
    EXPECT_EQ(marks, (std::vector<std::string>{"stage", "commit", "stage", "commit"}));
}

// With the vendor gate: a lower sealed version passes only with allowDowngrade; an accepted downgrade lowers the
// record (so the next start accepts the bundle in place), and the rollback of a failed downgrade puts it back.
TEST_F(ServiceUpdaterTest, AnApprovedDowngradeLowersTheRecordAndItsRollbackRaisesItAgain)
{
    // The fixture's bundle is unsealed and has version 1.0.0; this test needs a sealed, higher one
    // that agrees with the record written below.
    fs::remove_all(root / "services" / folderName);
    makeBundle(root / "services" / folderName, BundleOptions{.version = "1.1.0", .sealedMonotonic = 5});
    writeFile(root / "vendor/allowlist.json", MirvaloJSON::encode(VendorAllowlist{1, {vendorKey().vendorKey()}}.toJSON()));
    writeFile(root / "vendor/installed.json", R"({"net.example.alpha": 5})");
    artifact("down.mirvaloservice", BundleOptions{.version = "1.0.0", .sealedMonotonic = 3});
    artifact("down-failing.mirvaloservice", BundleOptions{.version = "1.0.0",
        .behaviour = testsupport::json(R"({"hello": false, "exitAfterMs": 0, "exitCode": 1})"),
        .restart = RestartPolicy::Mode::never, .sealedMonotonic = 3});
    // Reads the file afresh at each call, so the checks see what is stored on disk and not a value
    // held by `trust`.
    auto recorded = [&] {
        return MirvaloJSON::decode(readFile(root / "vendor/installed.json")).find(serviceId)->numberValue();
    };

    mirvalo::testing::LogCapture trustLogs;
    // Loaded after the allowlist and the record are written, and before the agent, which takes it
    // as a part.
    auto trust = VendorTrust::loadIfProvisioned(root.path(), trustLogs.logger());
    ASSERT_TRUE(trust);
    UpdateAgent agent(root.path(), {}, trust);
    ASSERT_TRUE(agent.runningVersion("1.1.0"));

    // Record 5 against sealed 3, without permission: the gate refuses before anything changes. The
    // same artifact is then let through below and fails its grace window instead.
    const std::string refused = agent.update("down-failing.mirvaloservice");
    EXPECT_NE(refused.find("gate de verificación"), std::string::npos) << refused;
    EXPECT_EQ(recorded(), 5);

    EXPECT_NE(agent.update("down-failing.mirvaloservice", std::nullopt, true).find("rollback a 1.1.0 aplicado"),
        std::string::npos);
    EXPECT_EQ(recorded(), 5) << "the rollback puts the record back";
    EXPECT_TRUE(agent.runningVersion("1.1.0"));

    EXPECT_NE(agent.update("down.mirvaloservice", std::nullopt, true).find("\"to\":\"1.0.0\""), std::string::npos);
    EXPECT_EQ(recorded(), 3) << "lowered explicitly for the approved downgrade";
    // One line for each accepted downgrade: the one rolled back and this one.
    EXPECT_EQ(agent.logs().matching({"downgrade aprobado", "net.example.alpha", "from=5", "to=3"}).size(), 2u);
    EXPECT_TRUE(agent.runningVersion("1.0.0"));
}

// One road through the updater and the names of its steps.
struct KilledRoad {
    BundleOptions options;
    std::vector<const char*> steps;
    bool rolledBack = false;
};

// Kill -9 of the agent right before each step of the road, in a forked child (a fork copies only the calling
// thread, so this process starts none of its own). Afterwards "services/<folder>" is a whole bundle, or absent
// while "previous/<folder>" holds the whole old one, which recovery moves back; the next start runs the
// surviving version.
class ServiceUpdaterKillTest : public ::testing::Test {
protected:
    ServiceUpdaterKillTest() { ::setenv("MIRVALO_UPDATE_GRACE_MS", "300", 1); }
    ~ServiceUpdaterKillTest() override { ::unsetenv("MIRVALO_UPDATE_GRACE_MS"); }

    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "ThreadSanitizer starts no thread in a child forked from a process that has threads";
#endif
    }
};

void killBeforeEachStep(const KilledRoad& road)
{
    for (const char* killAt : road.steps) {
        SCOPED_TRACE(std::string("kill -9 before ") + killAt);
        // A fresh root for each step, because a killed update leaves its folders half way.
        TemporaryFolder caseRoot{"mirvalo-upk", "/tmp"};
        const fs::path caseArtifacts = caseRoot.path().parent_path() / (caseRoot.path().filename().string() + "-artifacts");
        makeBundle(caseRoot / "services" / folderName, BundleOptions{});
        // An older bundle already sits in "previous", so the steps that clear that place have
        // something to do and are reached.
        makeBundle(caseRoot / "previous" / folderName, BundleOptions{.version = "0.9.0"});
        makeBundle(caseArtifacts / "alpha.mirvaloservice", road.options);

        // SIGKILL cannot be caught, so no destructor or cleanup of the agent runs. A child that
        // gets through the whole update returns 0, which fails this check and reveals a step that
        // was not reached.
        EXPECT_EQ(inChild([&] {
            UpdateAgent agent(caseRoot.path(), [killAt](std::string_view step) {
                if (step == killAt) ::raise(SIGKILL);
            });
            agent.update("alpha.mirvaloservice");
            return 0;
        }), -SIGKILL) << "the road never reached " << killAt;

        const fs::path services = caseRoot / "services" / folderName;
        const fs::path previous = caseRoot / "previous" / folderName;
        if (!fs::exists(services)) {
            ASSERT_TRUE(fs::exists(previous));
            // It must be 1.0.0: finding 0.9.0 here would mean that the running version was lost
            // and an older one left.
            EXPECT_EQ(manifestVersionOf(previous), "1.0.0") << "the whole old bundle is parked";
            fs::rename(previous, services); // what start-up recovery does
        }
        const auto loaded = ServiceRegistry::loadBundle(services, AcceptEverything());
        ASSERT_TRUE(std::holds_alternative<RegisteredService>(loaded)) << "a whole bundle";
        const std::string version = std::get<RegisteredService>(loaded).manifest.version;
        EXPECT_TRUE(version == "1.0.0" || version == "1.1.0") << version;
        // The failing new version of the rolled-back road only has to be in place whole.
        const bool mayFail = road.rolledBack && version == "1.1.0";
        // The restart needs a child too, as the agent starts threads and this process must stay
        // free of them for later forks. The condition reads as (mayFail or running) ? 0 : 1, so a
        // failing version still has its agent started and shut down.
        EXPECT_EQ(inChild([&] {
            UpdateAgent restarted(caseRoot.path());
            return mayFail || restarted.runningVersion(version) ? 0 : 1;
        }), 0) << "the surviving version runs after the restart";
        std::error_code ignored;
        fs::remove_all(caseArtifacts, ignored);
    }
}

TEST_F(ServiceUpdaterKillTest, KillingTheAgentBeforeAnyStepOfAHealthyUpdateLeavesTheOldOrTheNewVersionRunnable)
{
    // The migration and its empty hook are there so that the road includes the "hook" step.
    killBeforeEachStep(KilledRoad{BundleOptions{.version = "1.1.0", .migrationsFrom = {">=1.0.0"},
                                      .hook = JSONValue::Object{}},
        {"stage", "snapshot", "hook", "stop", "park.clear.rename", "park.clear.delete", "park", "place", "start",
            "grace", "commit"}});
}

TEST_F(ServiceUpdaterKillTest, KillingTheAgentBeforeAnyStepOfARollbackLeavesTheOldOrTheNewVersionRunnable)
{
    // The new version exits before its hello, which forces the rollback. Just the rollback's own
    // steps are listed; those leading up to it are covered by the healthy road.
    killBeforeEachStep(KilledRoad{BundleOptions{.version = "1.1.0",
                                      .behaviour = testsupport::json(R"({"hello": false, "exitAfterMs": 0, "exitCode": 1})"),
                                      .restart = RestartPolicy::Mode::never},
        {"rollback.stop", "rollback.clear.rename", "rollback.clear.delete", "rollback.restore", "rollback.config",
            "rollback.start"},
        true});
}

} // namespace
