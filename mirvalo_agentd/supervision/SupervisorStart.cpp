// The supervisor's start of services: the start in dependency order, one service's start and
// spawn, its hello and the hello time-out.

#include "mirvalo_agentd/supervision/Supervisor.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"
#include "mirvalo_agentd/supervision/DependencyGraph.h"

#include <algorithm>
#include <csignal>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace mirvalo {

namespace {

// The most a start-up level waits for its services to run.
constexpr std::chrono::seconds levelWait{15};

// Takes its arguments by value because it runs later on the buffer's strand, when the line
// handler's references are no longer valid.
Awaitable<void> appendLine(std::shared_ptr<LogBuffer> buffer, std::string id, std::string stream, std::string line)
{
    co_await buffer->append(std::move(id), std::move(stream), std::move(line));
}

} // namespace

// --- The start in dependency order ------------------------------------------------------------

Awaitable<void> Supervisor::doStartInDependencyOrder()
{
    if (platformDisabled_) {
        logger_.warning("plataforma deshabilitada (kill switch) — no se arranca nada");
        co_return;
    }
    std::vector<DependencyGraph::Service> nodes;
    for (const auto& [id, entry] : services_) {
        const ServiceManifest& manifest = entry.registered.manifest;
        nodes.push_back({manifest.id, manifest.version, manifest.dependencies});
    }
    const DependencyGraph graph(nodes);
    for (const DependencyGraph::GraphError& finding : graph.validateDependencies()) {
        // Only these two kinds block a service at this point; a cycle is dealt with through the
        // result of startupOrder. Blocking does not change the graph, so a blocked service may
        // still appear in a level and is left out by passesSkipRules.
        if (finding.kind() == DependencyGraph::GraphError::Kind::missingDependency ||
            finding.kind() == DependencyGraph::GraphError::Kind::versionMismatch) {
            block(finding.service(), finding.description());
        }
    }
    DependencyGraph::Levels levels;
    DependencyGraph::StartupOrder order = graph.startupOrder();
    if (auto* found = std::get_if<DependencyGraph::Levels>(&order)) {
        levels = std::move(*found);
    } else {
        // With a cycle, levels stays empty, so this pass starts no service at all, not just none
        // of those in the cycle.
        const auto& cycle = std::get<DependencyGraph::GraphError>(order);
        logger_.error(cycle.description());
        for (const std::string& id : cycle.ids()) block(id, "ciclo de dependencias");
    }
    // Kept for doStopAllInReverseOrder, which walks the same levels backwards.
    startupLevels_ = levels;

    for (const std::vector<std::string>& level : levels) {
        std::vector<std::string> ready;
        for (const std::string& id : level) {
            // Judged when the level's turn comes, not beforehand, because the answer depends on
            // the states the earlier levels have reached.
            if (passesSkipRules(id)) ready.push_back(id);
        }
        std::vector<Task<void>> starts;
        // Each start is a task of its own, so the services of a level come up side by side.
        // Waiting for the tasks covers only the spawns; the hellos are awaited by
        // doWaitForRunning.
        for (const std::string& id : ready) starts.push_back(spawnSerialized(keepingAlive(shared_from_this(), doStartService(id))));
        for (const Task<void>& start : starts) co_await start.wait();
        // The result is not used: a level that is not up in time does not end the start-up.
        // Services that need a missing one are skipped in their own level, while the others go on.
        co_await doWaitForRunning(ready, levelWait);
    }
}

bool Supervisor::passesSkipRules(const std::string& id) const
{
    const auto found = services_.find(id);
    if (found == services_.end()) return false;
    const ServiceEntry& entry = found->second;
    if (entry.state == ServiceState::blocked || platformDisabled_ || quarantined_.contains(id)) return false;
    const ServiceManifest& manifest = entry.registered.manifest;
    // Services with another activation mode are not started by this pass.
    if (manifest.activation.mode != Activation::Mode::always) return false;
    for (const ServiceDependency& dependency : manifest.dependencies) {
        // An optional dependency never holds a service back, even when it is not installed or has
        // failed. A required one must be in state running at this moment.
        if (dependency.optional) continue;
        const auto needed = services_.find(dependency.service);
        if (needed == services_.end() || needed->second.state != ServiceState::running) return false;
    }
    return true;
}

void Supervisor::block(const std::string& id, const std::string& reason)
{
    ServiceEntry* entry = find(id);
    // The first reason stands: a service with two faulty dependencies is logged and announced
    // once.
    if (!entry || entry->state == ServiceState::blocked) return;
    entry->state = ServiceState::blocked;
    logger_.warning(fmt::format("{} → blocked: {}", id, reason));
    notifyStateObservers();
}

Awaitable<bool> Supervisor::doWaitForRunning(std::vector<std::string> ids, Clock::duration timeout)
{
    if (ids.empty()) co_return true;
    // One deadline covers the whole list, not each service. A service that fails meanwhile does
    // not end the wait early, as the condition asks for all of them to be up.
    const Clock::time_point deadline = saturatingDeadline(Clock::now(), timeout);
    // Looked at again on every change: the last hello of the level ends the wait.
    const std::function<bool()> allReady = [this, &ids] {
        return std::all_of(ids.begin(), ids.end(), [this](const std::string& id) {
            const ServiceEntry* entry = find(id);
            return entry && (entry->state == ServiceState::running || entry->state == ServiceState::degraded);
        });
    };
    co_return co_await changes_.waitFor(allReady, deadline);
}

// --- One service's start ------------------------------------------------------------------------

Awaitable<void> Supervisor::startService(std::string id)
{
    return detached(doStartService(std::move(id)));
}

Awaitable<void> Supervisor::doStartService(std::string id)
{
    ServiceEntry* entry = find(id);
    if (!entry) co_return;
    if (platformDisabled_ || quarantined_.contains(id)) {
        logger_.warning(fmt::format("start {} bloqueado (cuarentena o kill switch)", id));
        co_return;
    }
    const ServiceState state = entry->state;
    // A start is accepted only from rest. Blocked, stopping and up services are left alone, the
    // last also covering one that waits for its restart. The failure times are not cleared here,
    // so a service started out of failed still has its recent failures counted against it.
    if (state == ServiceState::configured || state == ServiceState::failed || state == ServiceState::stopped) {
        // Set before the spawn so that a second start finds the service starting and is ignored.
        entry->state = ServiceState::starting;
        entry->healthMisses = 0;
        notifyStateObservers();
        co_await doSpawn(std::move(id));
        co_return;
    }
    logger_.debug(fmt::format("start {} ignorado en estado {}", id, rawValue(state)));
}

// Expects the caller to have set the state to starting, as it does not check it. Success leaves a
// process on record with a hello timer running; a failed launch goes to the restart policy.
Awaitable<void> Supervisor::doSpawn(std::string id)
{
    ServiceEntry* entry = find(id);
    if (!entry) co_return;
    const std::filesystem::path executable = entry->registered.executableURL;
    logger_.info("spawn", {{"id", id}, {"exe", executable.filename().string()}});

    const Environment extra{
        {"MIRVALO_STATE_DIR", (rootURL_ / "state" / id).string()},
        {"MIRVALO_FLAGS_FILE", (rootURL_ / "config" / "flags.json").string()},
    };
    // The readers and the reaper reach the supervisor only through the gate, and only post work.
    ServiceProcess::LineHandler onLine = [gate = gate_, buffer = logBuffer_, id](const std::string& stream,
                                             const std::string& line) {
        // The lock spans both the check and the post. Once the gate has been closed under this
        // mutex, no further line can be posted.
        std::lock_guard lock(gate->mutex);
        if (gate->open && buffer) spawn(buffer->strand(), appendLine(buffer, id, stream, line));
    };
    // The weak pointer keeps the process's handler from holding the supervisor alive, and the
    // copied strand allows posting without touching the supervisor.
    ServiceProcess::ExitHandler onExit = [gate = gate_, weak = weak_from_this(), strand = strand(), id](
                                             const std::shared_ptr<ServiceProcess>& process, int code) {
        std::lock_guard lock(gate->mutex);
        if (gate->open) spawn(strand, exitTask(weak, id, process, code));
    };

    std::shared_ptr<ServiceProcess> process;
    // Kept for after the handler, because C++ does not allow co_await inside a catch block and the
    // failure has to be awaited in doRegisterFailure.
    std::exception_ptr failure;
    try {
        process = ServiceProcess::start(id, executable, busSocketPath_, extra, std::move(onLine), std::move(onExit));
    } catch (...) {
        failure = std::current_exception();
    }
    entry = find(id);
    if (!entry) co_return;
    if (failure) {
        logger_.error(fmt::format("spawn de {} falló: {}", id, failureText(failure)));
        entry->process.reset();
        // A launch that fails uses up the same failure allowance and backoff as a crash, but sends
        // no crash event, since doHandleExit is not involved. The state stays starting, so the
        // respawn is accepted later.
        co_await doRegisterFailure(std::move(id));
        co_return;
    }
    // The exit handler only posts to the strand, so even a process that ends at once is handled
    // after this assignment, and doHandleExit finds it as the current one.
    entry->process = process;
    pidRegistry_.record(id, process->pid(), executable.string());
    cancelTask(entry->helloTimeoutTask);
    // The timer carries this process, so one that fires late cannot end a successor.
    entry->helloTimeoutTask = spawnSerialized(helloTimer(weak_from_this(), id, process, timings_.helloTimeout));
}

// --- Hello ---------------------------------------------------------------------------------------

Awaitable<void> Supervisor::helloTask(std::weak_ptr<Supervisor> weak, std::string clientId,
    std::optional<std::int32_t> peerPid)
{
    if (auto self = weak.lock()) self->handleHello(clientId, peerPid);
    co_return;
}

void Supervisor::handleHello(const std::string& clientId, std::optional<std::int32_t> peerPid)
{
    ServiceEntry* entry = find(clientId);
    if (!entry) return;
    // Only the service's own process speaks for it.
    if (!peerPid || !entry->process || entry->process->pid() != *peerPid) return;
    // A repeated hello changes nothing, and one that arrives during a stop does not bring the
    // service back to running.
    if (entry->state != ServiceState::starting) return;
    entry->state = ServiceState::running;
    cancelTask(entry->helloTimeoutTask);
    entry->healthMisses = 0;
    logger_.info("running", {{"id", clientId}});
    notifyStateObservers();
    // Pings begin only after the hello; until then helloTimer is the watch on the process.
    startHealthLoop(clientId);
}

Awaitable<void> Supervisor::helloTimer(std::weak_ptr<Supervisor> weak, std::string id,
    std::shared_ptr<ServiceProcess> process, Clock::duration timeout)
{
    bool cancelled = false;
    try {
        co_await sleepFor(timeout);
    } catch (const CancelledError&) {
        cancelled = true; // the hello came, the process ended or the entry was replaced
    }
    if (cancelled) co_return;
    if (auto self = weak.lock()) self->handleHelloTimeout(id, process);
}

void Supervisor::handleHelloTimeout(const std::string& id, const std::shared_ptr<ServiceProcess>& process)
{
    const ServiceEntry* entry = find(id);
    // The state is not changed here. The killed process's exit reaches doHandleExit while the
    // service is still starting, and is counted as a failure there, once.
    if (!entry || entry->state != ServiceState::starting || !entry->process || entry->process != process) return;
    logger_.warning(fmt::format("{} no hizo hello a tiempo — se termina y cuenta como fallo", id));
    // Through the process's own handle: a pid passed on to another program is never signalled.
    process->signal(SIGKILL);
}

} // namespace mirvalo
