/*
 * Holds the table of supervised services and answers how they stand and whether a bus client may
 * use their id. bootstrap() ends orphaned processes, loads the control state, fills the table and
 * starts the services; addService() and replaceService() change one entry later. Operations on the
 * table go through serialized(), while observers and the event sink have a mutex of their own. The
 * identity hook sits between bus and supervisor and can answer before a supervisor is attached.
 * status() copies the table into reports, which ServiceStatusEncoding turns into JSON.
 */
#include "mirvalo_agentd/supervision/Supervisor.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "mirvalo_agentd/supervision/ControlState.h"
#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace mirvalo {

// --- Construction -------------------------------------------------------------------------

Supervisor::Supervisor(const Executor& executor, std::shared_ptr<BusServer> bus, std::string busSocketPath,
    std::filesystem::path rootURL, PidRegistry pidRegistry, std::shared_ptr<LogBuffer> logBuffer, Logger logger,
    Timings timings)
    : SerialObject(executor),
      bus_(std::move(bus)),
      busSocketPath_(std::move(busSocketPath)),
      rootURL_(std::move(rootURL)),
      pidRegistry_(std::move(pidRegistry)),
      logBuffer_(std::move(logBuffer)),
      logger_(std::move(logger)),
      timings_(timings),
      gate_(std::make_shared<CallbackGate>())
{
}

std::shared_ptr<Supervisor> Supervisor::make(const Executor& executor, std::shared_ptr<BusServer> bus,
    std::string busSocketPath, std::filesystem::path rootURL, PidRegistry pidRegistry,
    std::shared_ptr<LogBuffer> logBuffer, Logger logger, Timings timings)
{
    // Ownership by a shared_ptr is required from the start, because the operations call
    // shared_from_this().
    return std::shared_ptr<Supervisor>(new Supervisor(executor, std::move(bus), std::move(busSocketPath),
        std::move(rootURL), std::move(pidRegistry), std::move(logBuffer), std::move(logger), timings));
}

Supervisor::~Supervisor()
{
    {
        // The gate is a shared object that may outlive this one. Closing it under its mutex,
        // before the tasks are cancelled, means that code which checks `open` while holding that
        // mutex cannot find it open afterwards.
        std::lock_guard lock(gate_->mutex);
        gate_->open = false;
    }
    for (auto& [id, entry] : services_) {
        cancelTask(entry.healthTask);
        cancelTask(entry.helloTimeoutTask);
        cancelTask(entry.restartTask);
    }
    cancelTask(watchTask_);
}

// Leaves an empty handle behind, so calling it again does nothing.
void Supervisor::cancelTask(Task<void>& task)
{
    if (task) task.cancel();
    task = Task<void>();
}

void Supervisor::cancelTasksOf(const std::string& id)
{
    // Run before an entry is overwritten, because the handles needed to cancel its tasks go with
    // it. An unknown id is a no-op, and the entry's process is not touched.
    if (ServiceEntry* entry = find(id)) {
        cancelTask(entry->healthTask);
        cancelTask(entry->helloTimeoutTask);
        cancelTask(entry->restartTask);
        entry->pendingRestart.reset();
    }
}

// --- The identity hook of the bus -----------------------------------------------------------

std::shared_ptr<Supervisor::IdentityHook> Supervisor::IdentityHook::make()
{
    return std::make_shared<IdentityHook>();
}

// The hook does not keep the supervisor alive. Before this call, and after the supervisor is gone,
// ask() decides by the expected ids alone.
void Supervisor::IdentityHook::attach(const std::shared_ptr<Supervisor>& supervisor)
{
    std::lock_guard lock(mutex_);
    supervisor_ = supervisor;
}

BusServer::IdentityCheck Supervisor::IdentityHook::check()
{
    // The returned function owns the hook. ask() takes hook and caller by value, so both live in
    // its coroutine frame across a suspension.
    return [hook = shared_from_this()](const BusServer::CallerContext& caller) { return ask(hook, caller); };
}

Awaitable<BusServer::IdentityDecision> Supervisor::IdentityHook::ask(std::shared_ptr<IdentityHook> hook,
    BusServer::CallerContext caller)
{
    std::shared_ptr<Supervisor> supervisor;
    bool expected = false;
    {
        // Both facts are copied out and the mutex is released before the co_await below; a lock
        // held across a suspension could block other threads and be unlocked on the wrong one.
        std::lock_guard lock(hook->mutex_);
        supervisor = hook->supervisor_.lock();
        expected = hook->expected_.contains(caller.clientId);
    }
    // The starting answer when there is no supervisor. An id given to expect() is still refused
    // below, while one that nobody announced is let in.
    BusServer::IdentityDecision decision = BusServer::IdentityDecision::accept();
    if (supervisor) decision = co_await supervisor->checkHelloIdentity(caller);
    // A service that is known but not yet registered has no process of the supervisor's: its id is nobody's
    // to take.
    if (expected && decision.isAccepted() && decision.binding() == BusServer::Binding::none) {
        co_return BusServer::IdentityDecision::refuse("identidad no verificada: " + caller.clientId);
    }
    co_return decision;
}

void Supervisor::IdentityHook::expect(const std::vector<std::string>& ids)
{
    std::lock_guard lock(mutex_);
    expected_.insert(ids.begin(), ids.end());
}

Awaitable<BusServer::IdentityDecision> Supervisor::checkHelloIdentity(BusServer::CallerContext caller)
{
    // The lambda captures nothing, like the others passed to serialized(): a captured value would
    // die with the lambda when this method returns, while parameters live in the coroutine frame.
    // There `self` keeps the supervisor alive until the work is done.
    auto check = [](std::shared_ptr<Supervisor> self,
                     BusServer::CallerContext caller) -> Awaitable<BusServer::IdentityDecision> {
        // An id outside the table is accepted without being bound to a service. A known id needs
        // the pid of its running process: if that is 812, a caller with pid 812 is bound to the
        // service, while pid 900, a missing pid or an entry without a process leads to refusal.
        const ServiceEntry* entry = self->find(caller.clientId);
        if (!entry) co_return BusServer::IdentityDecision::accept();
        const std::optional<std::int32_t> pid = caller.credentials ? caller.credentials->pid : std::nullopt;
        if (pid && entry->process && entry->process->pid() == *pid) {
            co_return BusServer::IdentityDecision::accept(BusServer::Binding::service);
        }
        co_return BusServer::IdentityDecision::refuse("identidad no verificada: " + caller.clientId);
    };
    return serialized(check(shared_from_this(), std::move(caller)));
}

// --- Bootstrap and registration --------------------------------------------------------------

Awaitable<void> Supervisor::bootstrap(std::vector<RegisteredService> discovered)
{
    // doBootstrap() is a member coroutine whose frame holds a bare `this`, so a shared pointer is
    // handed along to keep the object alive.
    return serialized(keepingAlive(shared_from_this(), doBootstrap(std::move(discovered))));
}

// The order matters: orphans are ended before new processes start, and the control state is loaded
// before freshEntry() consults it.
Awaitable<void> Supervisor::doBootstrap(std::vector<RegisteredService> discovered)
{
    // Ending the orphans may wait seconds for each; the strand stays free meanwhile.
    const std::function<void()> reap = [registry = pidRegistry_] { registry.reapOrphans(); };
    co_await runBlocking(reap);
    loadControlState();
    // Keeps a second bootstrap from adding the hook again, which would handle one hello twice.
    if (!helloHookAdded_) {
        helloHookAdded_ = true;
        // The bus keeps this callback, so it holds the supervisor weakly. The work is handed to
        // the strand instead of being done on the thread that reports the hello.
        bus_->onHello([weak = weak_from_this(), strand = strand()](const std::string& clientId,
                          const std::optional<PeerCredentials>& peer) {
            spawn(strand, helloTask(weak, clientId, peer ? peer->pid : std::nullopt));
        });
    }
    for (RegisteredService& service : discovered) {
        const std::string id = service.manifest.id;
        cancelTasksOf(id);
        services_.insert_or_assign(id, freshEntry(std::move(service)));
        logger_.info("servicio registrado", {{"id", id}});
    }
    // Observers are told once for the whole batch, before the first start.
    notifyStateObservers();
    co_await doStartInDependencyOrder();
}

Supervisor::ServiceEntry Supervisor::freshEntry(RegisteredService service) const
{
    ServiceEntry entry;
    // Quarantine is read from the set of ids and not from a former entry, so it survives a
    // replacement. Nothing else is carried over. The id must be read before the service is moved.
    entry.state = quarantined_.contains(service.manifest.id) ? ServiceState::quarantined : ServiceState::configured;
    entry.registered = std::move(service);
    return entry;
}

Awaitable<void> Supervisor::addService(RegisteredService service)
{
    // Registers without starting. An entry already held under the id is overwritten.
    auto add = [](std::shared_ptr<Supervisor> self, RegisteredService service) -> Awaitable<void> {
        const std::string id = service.manifest.id;
        self->cancelTasksOf(id);
        self->services_.insert_or_assign(id, self->freshEntry(std::move(service)));
        self->logger_.info("servicio instalado en runtime", {{"id", id}});
        self->notifyStateObservers();
        co_return;
    };
    return serialized(add(shared_from_this(), std::move(service)));
}

Awaitable<void> Supervisor::replaceService(RegisteredService service)
{
    // Differs from addService() in its log line alone; an id not yet in the table is simply added.
    // Id and version are copied first because the service is moved before they are logged.
    auto replace = [](std::shared_ptr<Supervisor> self, RegisteredService service) -> Awaitable<void> {
        const std::string id = service.manifest.id;
        const std::string version = service.manifest.version;
        self->cancelTasksOf(id);
        self->services_.insert_or_assign(id, self->freshEntry(std::move(service)));
        self->logger_.info("servicio reemplazado", {{"id", id}, {"version", version}});
        self->notifyStateObservers();
        co_return;
    };
    return serialized(replace(shared_from_this(), std::move(service)));
}

Supervisor::ServiceEntry* Supervisor::find(const std::string& id)
{
    // The pointer leads into the table. Another operation may replace the entry while a coroutine
    // is suspended, so look it up again after a co_await instead of keeping it.
    const auto found = services_.find(id);
    return found == services_.end() ? nullptr : &found->second;
}

// --- Accessors ---------------------------------------------------------------------------------

Awaitable<bool> Supervisor::knownService(std::string id)
{
    auto read = [](std::shared_ptr<Supervisor> self, std::string id) -> Awaitable<bool> {
        co_return self->services_.contains(id);
    };
    return serialized(read(shared_from_this(), std::move(id)));
}

Awaitable<std::optional<RegisteredService>> Supervisor::registeredService(std::string id)
{
    auto read = [](std::shared_ptr<Supervisor> self, std::string id) -> Awaitable<std::optional<RegisteredService>> {
        const ServiceEntry* entry = self->find(id);
        co_return entry ? std::optional(entry->registered) : std::nullopt;
    };
    return serialized(read(shared_from_this(), std::move(id)));
}

Awaitable<std::vector<ServiceManifest>> Supervisor::installedManifests()
{
    auto read = [](std::shared_ptr<Supervisor> self) -> Awaitable<std::vector<ServiceManifest>> {
        std::vector<ServiceManifest> manifests;
        for (const auto& [id, entry] : self->services_) manifests.push_back(entry.registered.manifest);
        co_return manifests;
    };
    return serialized(read(shared_from_this()));
}

Awaitable<std::vector<ServiceManifest>> Supervisor::registeredManifests()
{
    return installedManifests();
}

Awaitable<std::optional<Supervisor::ServiceEntry>> Supervisor::entry(std::string id)
{
    auto read = [](std::shared_ptr<Supervisor> self, std::string id) -> Awaitable<std::optional<ServiceEntry>> {
        const ServiceEntry* entry = self->find(id);
        co_return entry ? std::optional(*entry) : std::nullopt;
    };
    return serialized(read(shared_from_this(), std::move(id)));
}

Awaitable<std::vector<std::vector<std::string>>> Supervisor::startupLevels()
{
    auto read = [](std::shared_ptr<Supervisor> self) -> Awaitable<std::vector<std::vector<std::string>>> {
        co_return self->startupLevels_;
    };
    return serialized(read(shared_from_this()));
}

Awaitable<bool> Supervisor::isPlatformDisabled()
{
    auto read = [](std::shared_ptr<Supervisor> self) -> Awaitable<bool> { co_return self->platformDisabled_; };
    return serialized(read(shared_from_this()));
}

Awaitable<std::vector<std::string>> Supervisor::quarantinedServices()
{
    auto read = [](std::shared_ptr<Supervisor> self) -> Awaitable<std::vector<std::string>> {
        co_return std::vector<std::string>(self->quarantined_.begin(), self->quarantined_.end());
    };
    return serialized(read(shared_from_this()));
}

// --- Observers and events ------------------------------------------------------------------------

void Supervisor::onStateChange(StateObserver observer)
{
    std::lock_guard lock(observersMutex_);
    stateObservers_.push_back(std::move(observer));
}

void Supervisor::onEvent(EventSink sink)
{
    std::lock_guard lock(observersMutex_);
    // There is one sink: a new one replaces the former, and an empty function turns events off.
    eventSink_ = std::move(sink);
}

void Supervisor::notifyStateObservers()
{
    changes_.notify();
    std::vector<StateObserver> observers;
    {
        // Observers are called from a copy, with the mutex released, so one of them may call
        // onStateChange() without deadlock; an observer added that way is first called at the next
        // change.
        std::lock_guard lock(observersMutex_);
        observers = stateObservers_;
    }
    for (const StateObserver& observer : observers) {
        if (observer) observer();
    }
}

void Supervisor::emit(std::string_view type, JSONValue payload)
{
    EventSink sink;
    {
        std::lock_guard lock(observersMutex_);
        // Copied for the same reason as the observers; with no sink set the event is dropped.
        sink = eventSink_;
    }
    if (sink) sink(std::string(type), std::optional<JSONValue>(std::move(payload)));
}

// --- Control state ---------------------------------------------------------------------------------

void Supervisor::loadControlState()
{
    // Unreadable or not a control state: nothing quarantined, the platform enabled.
    if (std::optional<ControlState> state = ControlState::read(rootURL_ / "config" / "control.json")) {
        quarantined_ = std::move(state->quarantined);
        platformDisabled_ = state->platformDisabled;
    }
}

void Supervisor::saveControlState()
{
    try {
        // Both values go out as one document. A failure is logged and not passed on, so the
        // caller's change still holds in memory.
        AtomicFile::write(ControlState{quarantined_, platformDisabled_}.encode(), rootURL_ / "config" / "control.json");
    } catch (const std::exception&) {
        logger_.error(fmt::format("no se pudo guardar config/control.json: {}", failureText(std::current_exception())));
    }
}

// --- Status -----------------------------------------------------------------------------------------

Awaitable<std::vector<Supervisor::StatusReport>> Supervisor::status()
{
    auto read = [](std::shared_ptr<Supervisor> self) -> Awaitable<std::vector<StatusReport>> {
        std::vector<StatusReport> reports;
        for (const auto& [id, entry] : self->services_) {
            const ServiceManifest& manifest = entry.registered.manifest;
            StatusReport report;
            report.id = manifest.id;
            report.version = manifest.version;
            report.displayName = manifest.displayName;
            report.state = entry.state;
            if (entry.process) report.pid = entry.process->pid();
            report.restarts = entry.totalRestarts;
            report.lastExitCode = entry.lastExitCode;
            report.tray = manifest.tray;
            report.configSchema = manifest.configSchema;
            report.permissions = manifest.permissions;
            report.privilegedOps = manifest.privileges.privilegedOps;
            reports.push_back(std::move(report));
        }
        std::stable_sort(reports.begin(), reports.end(),
            [](const StatusReport& a, const StatusReport& b) { return a.id < b.id; });
        co_return reports;
    };
    return serialized(read(shared_from_this()));
}

// --- The JSON form of the status -----------------------------------------------------------------

namespace ServiceStatusEncoding {

namespace {

// The JSON value of an encodable record; nothing when it does not encode.
template <class Record>
std::optional<JSONValue> json(const Record& record)
{
    // A tray or schema that fails to encode costs its own key, not the whole status.
    try {
        return MirvaloJSON::fromTree(record.toJSON());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

JSONValue row(const Supervisor::StatusReport& report)
{
    JSONValue::Object row;
    // The first five keys are in each row; the others appear when there is something to tell. A
    // service with no process, exit code, tray, schema, permissions or privileged operations
    // yields just id, version, displayName, state and restarts, so a reader must take a missing
    // key, not null, as "none".
    row.emplace("id", report.id);
    row.emplace("version", report.version);
    row.emplace("displayName", report.displayName);
    row.emplace("state", rawValue(report.state));
    row.emplace("restarts", report.restarts);
    if (report.pid) row.emplace("pid", *report.pid);
    if (report.lastExitCode) row.emplace("lastExitCode", *report.lastExitCode);
    if (report.tray) {
        if (auto tray = json(*report.tray)) row.emplace("tray", std::move(*tray));
    }
    if (report.configSchema) {
        if (auto schema = json(*report.configSchema)) row.emplace("configSchema", std::move(*schema));
    }
    if (!report.permissions.empty()) {
        JSONValue::Object permissions;
        for (const auto& [name, values] : report.permissions) {
            // A permission name without values still shows, with an empty array.
            permissions.emplace(name, JSONValue::Array(values.begin(), values.end()));
        }
        row.emplace("permissions", std::move(permissions));
    }
    if (!report.privilegedOps.empty()) {
        row.emplace("privilegedOps", JSONValue::Array(report.privilegedOps.begin(), report.privilegedOps.end()));
    }
    return row;
}

JSONValue statusPayload(const std::vector<Supervisor::StatusReport>& reports,
    const std::map<std::string, std::map<std::string, JSONValue>>& trayValues)
{
    JSONValue::Array services;
    for (const Supervisor::StatusReport& report : reports) services.push_back(row(report));
    JSONValue::Object tray;
    // Tray values are not matched against the reports, so an id without a row still appears here.
    for (const auto& [id, values] : trayValues) tray.emplace(id, JSONValue::Object(values.begin(), values.end()));
    JSONValue::Object payload;
    payload.emplace("platformVersion", MirvaloProtocolInfo::protocolVersion);
    payload.emplace("services", std::move(services));
    payload.emplace("trayValues", std::move(tray));
    if (auto schema = json(PlatformConfigSchema::schema())) payload.emplace("platformConfigSchema", std::move(*schema));
    return payload;
}

} // namespace ServiceStatusEncoding

} // namespace mirvalo
