#pragma once

// A supervisor over a real bus on a temporary data root, with services that are the scriptable
// test service, each in a bundle folder of its own under "services".

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "MirvaloBus/BusServer.h"
#include "MirvaloBus/tests/BusTestSupport.h"
#include "tests/support/TemporaryFolder.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/Sleep.h"
#include "mirvalo_agentd/supervision/LogBuffer.h"
#include "mirvalo_agentd/supervision/PidRegistry.h"
#include "mirvalo_agentd/RootLayout.h"
#include "mirvalo_agentd/supervision/Supervisor.h"

namespace mirvalo::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lines of the loggers it makes, and what the tests look for in them.
class LogCapture : public testing::LogCapture {
public:
    Logger logger(std::string label = "net.kelvandor.mirvalo.agentd")
    {
        return testing::LogCapture::logger(std::move(label), LogLevel::debug);
    }

    // The lines whose message (what follows the component's brackets) is exactly `message`.
    std::vector<std::string> withMessage(std::string_view message) const
    {
        std::vector<std::string> found;
        for (const std::string& line : lines()) {
            if (line.ends_with("] " + std::string(message))) found.push_back(line);
        }
        return found;
    }

    std::size_t count(std::string_view message) const { return withMessage(message).size(); }

    // How many lines contain `part` anywhere.
    std::size_t containing(std::string_view part) const { return matching({part}).size(); }

    // The index of the first line with the message `message` that contains every one of
    // `parts`; -1 when none.
    long indexOf(std::string_view message, std::initializer_list<std::string_view> parts = {}) const
    {
        const std::string ending = "] " + std::string(message);
        return firstWhere([&](const std::string& line) {
            bool matches = line.ends_with(ending);
            for (std::string_view part : parts) matches = matches && line.find(part) != std::string::npos;
            return matches;
        });
    }

    // The index of the first line that contains every one of `parts`; -1 when none.
    long firstContaining(std::initializer_list<std::string_view> parts) const
    {
        return firstWhere([&](const std::string& line) {
            bool matches = true;
            for (std::string_view part : parts) matches = matches && line.find(part) != std::string::npos;
            return matches;
        });
    }

private:
    long firstWhere(const std::function<bool(const std::string&)>& matches) const
    {
        const std::vector<std::string> all = lines();
        for (std::size_t index = 0; index < all.size(); ++index) {
            if (matches(all[index])) return static_cast<long>(index);
        }
        return -1;
    }
};

// One event handed to the supervisor's event sink.
struct RecordedEvent {
    std::string type;
    std::optional<JSONValue> payload;
};

// A service bundle in the data root: the test service (a link to it, named after `exe`) and
// its behaviour file.
struct TestBundle {
    fs::path folder;
    fs::path executable;

    fs::path file(std::string_view name) const { return folder / "bin" / name; }

    void setBehaviour(const JSONValue& behaviour) const
    {
        const fs::path temporary = file("behaviour.json.new");
        writeFile(temporary, MirvaloJSON::encode(behaviour));
        fs::rename(temporary, file("behaviour.json"));
    }

    // The pids of the starts so far, in order.
    std::vector<int> starts() const
    {
        std::vector<int> pids;
        std::ifstream in(file("starts.log"));
        for (int pid = 0; in >> pid;) pids.push_back(pid);
        return pids;
    }

    // The file's JSON, or nothing while it does not exist.
    std::optional<JSONValue> json(std::string_view name) const
    {
        std::error_code error;
        if (!fs::exists(file(name), error)) return std::nullopt;
        return MirvaloJSON::decode(readFile(file(name)));
    }
};

// Manifest settings of a test service.
struct ServiceOptions {
    std::string version = "1.0.0";
    std::vector<ServiceDependency> dependencies;
    RestartPolicy restartPolicy{};
    Activation::Mode activation = Activation::Mode::always;
    std::string executableName; // the id when empty
    std::optional<TrayContribution> tray;
    std::optional<SchemaNode> configSchema;
    std::map<std::string, std::vector<std::string>> permissions;
    std::vector<std::string> privilegedOps;

    ServiceOptions& dependingOn(ServiceDependency dependency)
    {
        dependencies.push_back(std::move(dependency));
        return *this;
    }
    ServiceOptions& restarting(RestartPolicy policy)
    {
        restartPolicy = std::move(policy);
        return *this;
    }
    ServiceOptions& onDemand()
    {
        activation = Activation::Mode::onDemand;
        return *this;
    }
    ServiceOptions& withPermissions(std::map<std::string, std::vector<std::string>> granted)
    {
        permissions = std::move(granted);
        return *this;
    }
    ServiceOptions& withPrivilegedOps(std::vector<std::string> operations)
    {
        privilegedOps = std::move(operations);
        return *this;
    }
};

// The settings of the supervisor's timings, as the environment gives them.
inline SupervisorTimings timingsFrom(std::initializer_list<std::pair<const char*, const char*>> settings)
{
    Environment environment{
        {"MIRVALO_HELLO_TIMEOUT_MS", "30000"},
        {"MIRVALO_STOP_DEADLINE_MS", "5000"},
        {"MIRVALO_HEALTH_INTERVAL_MS", "600000"},
    };
    for (const auto& [name, value] : settings) environment.insert_or_assign(name, value);
    return SupervisorTimings::fromEnvironment(environment);
}

// The data root, the loop, the bus and one supervisor (made again by restartSupervisor()).
class SupervisorHarness {
public:
    explicit SupervisorHarness(SupervisorTimings timings = timingsFrom({})) : timings_(timings), layout_(root_.path().string())
    {
        loop_.start();
        identity_ = Supervisor::IdentityHook::make();
        BusServer::Configuration config;
        config.socketPath = socketPath();
        config.capabilities = {"traces"};
        config.identityCheck = identity_->check();
        bus_ = BusServer::make(config, logs_.logger("net.kelvandor.mirvalo.bus"), &loop_);
        run(bus_->start());
        makeSupervisor();
    }

    ~SupervisorHarness()
    {
        if (supervisor_) run(supervisor_->shutdown());
        releaseSupervisor();
        run(bus_->stop());
        bus_.reset();
        // Let the cancellations and teardowns already posted run before the loop goes.
        run(sleepFor(50ms));
        loop_.stop();
    }

    SupervisorHarness(const SupervisorHarness&) = delete;
    SupervisorHarness& operator=(const SupervisorHarness&) = delete;

    const fs::path& root() const { return layout_.rootURL(); }
    std::string socketPath() const { return (root_.path() / "run" / "bus.sock").string(); }
    Supervisor& supervisor() { return *supervisor_; }
    const std::shared_ptr<Supervisor>& supervisorPointer() { return supervisor_; }
    EventLoop& loop() { return loop_; }
    LogCapture& logs() { return logs_; }
    int notifications() const { return *notifications_; }

    std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(events_->mutex);
        return events_->events;
    }

    // A bundle "services/<id>.mirvaloservice" with the test service and `behaviour`.
    RegisteredService makeService(const std::string& id, const JSONValue& behaviour, ServiceOptions options = {})
    {
        const std::string exe = options.executableName.empty() ? id : options.executableName;
        TestBundle bundle = bundleOf(id);
        fs::create_directories(bundle.folder / "bin");
        fs::create_symlink(MIRVALO_TEST_SERVICE, bundle.file(exe));
        bundle.setBehaviour(behaviour);
        RegisteredService service;
        service.manifest.id = id;
        service.manifest.version = options.version;
        service.manifest.displayName = "Servicio " + id;
        service.manifest.executables = {{"linux-x86_64", "bin/" + exe}};
        service.manifest.dependencies = std::move(options.dependencies);
        service.manifest.restartPolicy = options.restartPolicy;
        service.manifest.activation.mode = options.activation;
        service.manifest.tray = std::move(options.tray);
        service.manifest.configSchema = std::move(options.configSchema);
        service.manifest.permissions = std::move(options.permissions);
        service.manifest.privileges.privilegedOps = std::move(options.privilegedOps);
        service.bundleURL = bundle.folder;
        service.executableURL = bundle.file(exe);
        return service;
    }

    TestBundle bundleOf(const std::string& id) const
    {
        const fs::path folder = root_.path() / "services" / (id + ".mirvaloservice");
        return {folder, folder / "bin"};
    }

    // Runs an operation of the test on the loop and waits for it (60 s at most).
    template <class T>
    T run(Awaitable<T> body)
    {
        auto result = boost::asio::co_spawn(makeStrand(loop_.executor()), std::move(body), boost::asio::use_future);
        if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "an operation did not end within 120 s";
            std::abort();
        }
        return result.get();
    }

    void bootstrap(std::vector<RegisteredService> services) { run(supervisor_->bootstrap(std::move(services))); }

    // Outside any start pass, as the installer does: bootstrap without services, then add and
    // start this one.
    void installAndStart(RegisteredService service)
    {
        const std::string id = service.manifest.id;
        bootstrap({});
        run(supervisor_->addService(std::move(service)));
        run(supervisor_->startService(id));
    }

    // Starts the bootstrap without waiting for it.
    std::future<void> bootstrapInBackground(std::vector<RegisteredService> services)
    {
        return boost::asio::co_spawn(makeStrand(loop_.executor()), supervisor_->bootstrap(std::move(services)),
            boost::asio::use_future);
    }

    std::optional<Supervisor::ServiceEntry> entry(const std::string& id) { return run(supervisor_->entry(id)); }

    std::optional<ServiceState> stateOf(const std::string& id)
    {
        auto found = entry(id);
        return found ? std::optional(found->state) : std::nullopt;
    }

    std::optional<pid_t> pidOf(const std::string& id)
    {
        auto found = entry(id);
        return found && found->process ? std::optional(found->process->pid()) : std::nullopt;
    }

    bool waitForState(const std::string& id, ServiceState state, std::chrono::milliseconds bound = 60s)
    {
        return eventually([&] { return stateOf(id) == state; }, bound);
    }

    bool waitForRunningProcess(const std::string& id)
    {
        return eventually([&] {
            auto found = entry(id);
            return found && found->state == ServiceState::running && found->process;
        });
    }

    // Ends the supervisor as the agent's stop does, and makes a new one on the same root and
    // bus (a restart of the agent, without the bus's socket going away).
    void restartSupervisor()
    {
        run(supervisor_->shutdown());
        releaseSupervisor();
        makeSupervisor();
    }

private:
    // Drops the supervisor and waits until its tasks have let it go too.
    void releaseSupervisor()
    {
        std::weak_ptr<Supervisor> gone = supervisor_;
        supervisor_.reset();
        EXPECT_TRUE(eventually([&] { return gone.expired(); })) << "the supervisor outlived its release";
    }

    void makeSupervisor()
    {
        Logger logger = logs_.logger();
        supervisor_ = Supervisor::make(loop_.executor(), bus_, socketPath(), root_.path(),
            PidRegistry(root_.path() / "run" / "pids.json", logger), std::make_shared<LogBuffer>(loop_.executor()),
            logger, timings_);
        identity_->attach(supervisor_);
        supervisor_->onStateChange([counter = notifications_] { ++*counter; });
        supervisor_->onEvent([events = events_](const std::string& type, const std::optional<JSONValue>& payload) {
            std::lock_guard lock(events->mutex);
            events->events.push_back({type, payload});
        });
    }

    struct Events {
        std::mutex mutex;
        std::vector<RecordedEvent> events;
    };

    SupervisorTimings timings_;
    TemporaryFolder root_;
    RootLayout layout_;
    LogCapture logs_;
    EventLoop loop_{4};
    std::shared_ptr<Supervisor::IdentityHook> identity_;
    std::shared_ptr<BusServer> bus_;
    std::shared_ptr<Supervisor> supervisor_;
    std::shared_ptr<std::atomic<int>> notifications_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// A JSON object from members.
inline JSONValue object(std::initializer_list<std::pair<const std::string, JSONValue>> members)
{
    return JSONValue(JSONValue::Object(members));
}

inline RestartPolicy restartPolicy(std::vector<std::int64_t> backoff, std::int64_t maxFailures = 5,
    RestartPolicy::Mode mode = RestartPolicy::Mode::always, std::int64_t window = 600)
{
    RestartPolicy policy;
    policy.mode = mode;
    policy.backoffSeconds = std::move(backoff);
    policy.maxFailures = maxFailures;
    policy.window = window;
    return policy;
}

} // namespace mirvalo::testsupport
