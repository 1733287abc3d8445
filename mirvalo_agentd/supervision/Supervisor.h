#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloProtocol/ServiceState.h"
#include "MirvaloRuntime/ChangeSignal.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalo_agentd/supervision/LogBuffer.h"
#include "mirvalo_agentd/supervision/PidRegistry.h"
#include "mirvalo_agentd/supervision/ServiceProcess.h"
#include "mirvalo_agentd/supervision/ServiceRegistry.h"
#include "mirvalo_agentd/supervision/SupervisorTimings.h"

namespace mirvalo {

// The one owner of the life of every installed service: it registers the discovered services,
// starts them in dependency order, spawns their processes and marks them running on their
// hello, pings them, restarts them by their manifest's policy, stops them in order and keeps
// the two kill switches (quarantine of one service, the platform switch) in
// "config/control.json" under the data root.
//
// A serialised object: its operations run one at a time on its strand, and at every wait
// (a stop, a pause, a request on the bus) another operation may run. The state observers and
// the event sink are called inside the supervisor's turn and must return at once.
//
// Held by a shared pointer (make()). The tasks it starts and the callbacks it hands to its
// service processes refer to it weakly; once it is gone they do nothing. Its service
// processes are not ended with it: shutdown() first.
class Supervisor : public SerialObject, public std::enable_shared_from_this<Supervisor> {
public:
    using Timings = SupervisorTimings;
    using Clock = std::chrono::steady_clock;
    using WallClock = std::chrono::system_clock;

    // The supervisor's record of one service.
    struct ServiceEntry {
        RegisteredService registered;
        ServiceState state = ServiceState::configured;
        std::shared_ptr<ServiceProcess> process;              // the live process; none when there is none
        std::vector<WallClock::time_point> failureTimestamps; // failures inside the restart window, oldest first
        std::int64_t totalRestarts = 0;                       // restarts scheduled since the entry was made
        std::int64_t healthMisses = 0;                        // consecutive unanswered pings
        Task<void> healthTask;
        Task<void> helloTimeoutTask;
        Task<void> restartTask;
        std::optional<std::int32_t> lastExitCode;
        // Which scheduled restart `restartTask` is; none when no restart is pending. A restart
        // whose number is no longer this one (cancelled, or the entry was replaced) does nothing.
        std::optional<std::uint64_t> pendingRestart;
    };

    // One service as the status shows it.
    struct StatusReport {
        std::string id;
        std::string version;
        std::string displayName;
        ServiceState state = ServiceState::configured;
        std::optional<std::int32_t> pid;
        std::int64_t restarts = 0;
        std::optional<std::int32_t> lastExitCode;
        std::optional<TrayContribution> tray;
        std::optional<SchemaNode> configSchema;
        std::map<std::string, std::vector<std::string>> permissions;
        std::vector<std::string> privilegedOps;

        friend bool operator==(const StatusReport&, const StatusReport&) = default;
    };

    // Called after state changes, inside the supervisor's turn.
    using StateObserver = std::function<void()>;
    // Receives the events meant for the control centre: "service.crashed", "service.failed",
    // "service.quarantined", each with an object payload.
    using EventSink = std::function<void(const std::string& type, const std::optional<JSONValue>& payload)>;

    // The bus is built before the supervisor, and its identity check is part of its configuration. This hook
    // goes into that configuration and asks the supervisor attached to it later (checkHelloIdentity); until
    // one is attached, and after it is gone, every hello passes it unbound, except one that claims an
    // expected id.
    class IdentityHook : public std::enable_shared_from_this<IdentityHook> {
    public:
        static std::shared_ptr<IdentityHook> make();
        void attach(const std::shared_ptr<Supervisor>& supervisor);
        // Ids of services the agent knows before the supervisor registers them (discovered, being installed):
        // a hello claiming one is refused unless the supervisor binds it to the service's process.
        void expect(const std::vector<std::string>& ids);
        // Holds the hook.
        BusServer::IdentityCheck check();

    private:
        static Awaitable<BusServer::IdentityDecision> ask(std::shared_ptr<IdentityHook> hook,
            BusServer::CallerContext caller);
        std::mutex mutex_;
        std::weak_ptr<Supervisor> supervisor_;
        std::set<std::string, std::less<>> expected_;
    };

    // Nothing starts yet. The operations run on a new strand of `executor`.
    static std::shared_ptr<Supervisor> make(const Executor& executor, std::shared_ptr<BusServer> bus,
        std::string busSocketPath, std::filesystem::path rootURL, PidRegistry pidRegistry,
        std::shared_ptr<LogBuffer> logBuffer, Logger logger, Timings timings);
    ~Supervisor();

    const std::shared_ptr<BusServer>& bus() const noexcept { return bus_; }
    const std::string& busSocketPath() const noexcept { return busSocketPath_; }
    const std::filesystem::path& rootURL() const noexcept { return rootURL_; }
    const PidRegistry& pidRegistry() const noexcept { return pidRegistry_; }
    const std::shared_ptr<LogBuffer>& logBuffer() const noexcept { return logBuffer_; }
    const Logger& logger() const noexcept { return logger_; }
    const Timings& timings() const noexcept { return timings_; }

    // The start of supervision, called once: ends the orphans of an earlier run, loads the
    // control state, adds the supervisor's hello hook to the bus, registers `discovered` (a
    // later service with an id replaces the earlier one) and starts them in dependency order.
    // Returns after the last start-up level has been started and waited for.
    Awaitable<void> bootstrap(std::vector<RegisteredService> discovered);

    // A newly installed service, registered configured (quarantined when listed); nothing starts.
    Awaitable<void> addService(RegisteredService service);
    // A service after an update or a rollback: a fresh entry in place of the old one, whose
    // pending tasks are cancelled. No process is stopped.
    Awaitable<void> replaceService(RegisteredService service);

    Awaitable<bool> knownService(std::string id);
    Awaitable<std::optional<RegisteredService>> registeredService(std::string id);
    // The manifest of every entry (no defined order); the two give the same list.
    Awaitable<std::vector<ServiceManifest>> installedManifests();
    Awaitable<std::vector<ServiceManifest>> registeredManifests();
    // A copy of one entry; nothing for an unknown id.
    Awaitable<std::optional<ServiceEntry>> entry(std::string id);
    // The levels of the last start in dependency order.
    Awaitable<std::vector<std::vector<std::string>>> startupLevels();

    // One report per service, sorted by id.
    Awaitable<std::vector<StatusReport>> status();

    // Observers are called in registration order and never removed. May be called from any
    // thread.
    void onStateChange(StateObserver observer);
    // Replaces the event sink.
    void onEvent(EventSink sink);

    // The kill switches. Each is saved to "config/control.json" before its stops begin; a
    // failed save is logged and the switch still holds in memory.
    //
    // Quarantines a registered service: saved, stopped, its pending restart cancelled, state
    // quarantined, "service.quarantined" emitted (also when it was quarantined already). False
    // for an unknown id, and then nothing changes.
    Awaitable<bool> quarantine(std::string id);
    // Stops every service in reverse dependency order and keeps them all from starting.
    Awaitable<void> disablePlatform();
    // Lifts the platform switch (no quarantine) and runs the start in dependency order.
    Awaitable<void> enablePlatform();
    Awaitable<bool> isPlatformDisabled();
    // Ascending.
    Awaitable<std::vector<std::string>> quarantinedServices();

    // Starts a configured, failed or stopped service: returns after its spawn (or after its
    // spawn failure has been handed to the restart policy), not after its hello. Refused with a
    // warning while the platform is disabled or the service quarantined; ignored in any other
    // state or for an unknown id.
    Awaitable<void> startService(std::string id);
    // Stops a starting, running or degraded service: "service.stop", then SIGTERM, then
    // SIGKILL, each after its deadline; returns when its process has ended or the last wait
    // has passed. A service in one of those states without a process (waiting for its
    // restart) has that restart cancelled and is marked stopped.
    Awaitable<void> stopService(std::string id);
    // The final stop: from now on every exit counts as a stop and nothing is restarted; stops
    // every service in reverse dependency order, then the others by id.
    Awaitable<void> shutdown();

    // Development: every 0.5 s, restarts each running service whose executable has a later
    // modification date than the one recorded for it. The first look only records.
    Awaitable<void> startDevWatcher();

    // The bus's identity check of a hello: a client id that names a registered service is accepted, bound as
    // that service, only from that service's current process (the connection's peer pid); any other hello is
    // refused with "identidad no verificada: <client id>". Other client ids pass unbound.
    Awaitable<BusServer::IdentityDecision> checkHelloIdentity(BusServer::CallerContext caller);

private:
    // Closed by the destructor; a callback of a service process that finds it closed drops
    // its work.
    struct CallbackGate {
        std::mutex mutex;
        bool open = true;
    };

    Supervisor(const Executor& executor, std::shared_ptr<BusServer> bus, std::string busSocketPath,
        std::filesystem::path rootURL, PidRegistry pidRegistry, std::shared_ptr<LogBuffer> logBuffer, Logger logger,
        Timings timings);

    // Runs `operation` as a task of its own on the strand and waits for it: a caller that is
    // cancelled meanwhile stops waiting, the operation still runs to its end.
    template <class T>
    Awaitable<T> detached(Awaitable<T> operation)
    {
        auto task = spawnSerialized(keepingAlive(shared_from_this(), std::move(operation)));
        co_return co_await task.wait();
    }

    // `operation`, with the supervisor kept alive until it has ended.
    template <class T>
    static Awaitable<T> keepingAlive(std::shared_ptr<Supervisor> self, Awaitable<T> operation)
    {
        co_return co_await std::move(operation);
    }

    static void cancelTask(Task<void>& task);
    // Cancels the pending tasks of the entry of `id`, when there is one.
    void cancelTasksOf(const std::string& id);

    // Bootstrap, registration and control state.
    Awaitable<void> doBootstrap(std::vector<RegisteredService> discovered);
    ServiceEntry freshEntry(RegisteredService service) const;
    void loadControlState();
    void saveControlState();
    // After every change of a service's state or process: wakes the supervisor's own waits,
    // then calls the state observers.
    void notifyStateObservers();
    void emit(std::string_view type, JSONValue payload);
    ServiceEntry* find(const std::string& id);

    // The start in dependency order.
    Awaitable<void> doStartInDependencyOrder();
    bool passesSkipRules(const std::string& id) const;
    void block(const std::string& id, const std::string& reason);
    Awaitable<bool> doWaitForRunning(std::vector<std::string> ids, Clock::duration timeout);

    // Start, spawn and hello.
    Awaitable<void> doStartService(std::string id);
    Awaitable<void> doSpawn(std::string id);
    void handleHello(const std::string& clientId, std::optional<std::int32_t> peerPid);
    void handleHelloTimeout(const std::string& id, const std::shared_ptr<ServiceProcess>& process);
    static Awaitable<void> helloTimer(std::weak_ptr<Supervisor> weak, std::string id,
        std::shared_ptr<ServiceProcess> process, Clock::duration timeout);
    static Awaitable<void> helloTask(std::weak_ptr<Supervisor> weak, std::string clientId,
        std::optional<std::int32_t> peerPid);

    // Health, exits and the restart policy.
    void startHealthLoop(const std::string& id);
    static Awaitable<void> healthLoop(std::weak_ptr<Supervisor> weak, std::shared_ptr<BusServer> bus, std::string id,
        std::shared_ptr<ServiceProcess> process, Clock::duration interval);
    void healthPingSucceeded(const std::string& id, const std::shared_ptr<ServiceProcess>& process);
    void healthPingMissed(const std::string& id, const std::shared_ptr<ServiceProcess>& process);
    Awaitable<void> doHandleExit(std::string id, std::shared_ptr<ServiceProcess> process, int code);
    static Awaitable<void> exitTask(std::weak_ptr<Supervisor> weak, std::string id,
        std::shared_ptr<ServiceProcess> process, int code);
    Awaitable<void> doRegisterFailure(std::string id);
    static Awaitable<void> restartAfterBackoff(std::weak_ptr<Supervisor> weak, std::string id, std::uint64_t number,
        std::int64_t delaySeconds);
    Awaitable<void> doRespawnAfterBackoff(std::string id, std::uint64_t number);
    void cancelPendingRestart(ServiceEntry& entry);

    // Stop and shutdown.
    Awaitable<void> doStopService(std::string id, bool includeBlocked);
    Awaitable<bool> doWaitForExit(std::string id, Clock::duration timeout);
    Awaitable<void> doStopAllInReverseOrder();
    Awaitable<void> doShutdown();

    // Kill switches.
    Awaitable<bool> doQuarantine(std::string id);
    Awaitable<void> doDisablePlatform();
    Awaitable<void> doEnablePlatform();

    // The development watcher.
    static Awaitable<void> watch(std::weak_ptr<Supervisor> weak);

    const std::shared_ptr<BusServer> bus_;
    const std::string busSocketPath_;
    const std::filesystem::path rootURL_;
    const PidRegistry pidRegistry_;
    const std::shared_ptr<LogBuffer> logBuffer_;
    const Logger logger_;
    const Timings timings_;

    // Touched on the strand only.
    std::map<std::string, ServiceEntry> services_;
    bool shuttingDown_ = false;
    std::vector<std::vector<std::string>> startupLevels_;
    std::set<std::string> quarantined_;
    bool platformDisabled_ = false;
    Task<void> watchTask_;
    bool helloHookAdded_ = false;
    std::uint64_t lastRestartNumber_ = 0;
    // The waits for an exit and for a level's hellos look again on each change.
    ChangeSignal changes_;

    mutable std::mutex observersMutex_; // guards the two below
    std::vector<StateObserver> stateObservers_;
    EventSink eventSink_;

    // Lets the output readers and reapers of the service processes reach the supervisor only
    // while it exists.
    std::shared_ptr<CallbackGate> gate_;
};

// The JSON form of the status: one row per service, and the status payload of "ctl.status"
// and "ui.stateChanged".
namespace ServiceStatusEncoding {

// {"id", "version", "displayName", "state", "restarts"}, then "pid", "lastExitCode", "tray" and
// "configSchema" when present, "permissions" and "privilegedOps" when not empty.
JSONValue row(const Supervisor::StatusReport& report);

// {"platformVersion", "services" (a row per report, in the given order), "trayValues",
// "platformConfigSchema"}.
JSONValue statusPayload(const std::vector<Supervisor::StatusReport>& reports,
    const std::map<std::string, std::map<std::string, JSONValue>>& trayValues);

} // namespace ServiceStatusEncoding

} // namespace mirvalo
