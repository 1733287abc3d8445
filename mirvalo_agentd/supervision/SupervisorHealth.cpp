// The supervisor's watch over running services: health pings, process exits, the restart
// policy with its backoff and circuit breaker, and the respawn.

#include "mirvalo_agentd/supervision/Supervisor.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/CCRecords.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"
#include "mirvalo_agentd/supervision/CrashReports.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace mirvalo {

namespace {

// How long a "health.ping" may take.
constexpr std::chrono::seconds pingTimeout{5};

// An unexpected exit leaves the entry's state as it was, so a service waiting for its restart
// still counts as up here. doRespawnAfterBackoff relies on that to tell a restart still wanted
// from one overtaken by a stop.
bool isUp(ServiceState state)
{
    return state == ServiceState::starting || state == ServiceState::running || state == ServiceState::degraded;
}

} // namespace

// --- Health ------------------------------------------------------------------------------------

void Supervisor::startHealthLoop(const std::string& id)
{
    ServiceEntry* entry = find(id);
    if (!entry) return;
    cancelTask(entry->healthTask);
    // The loop is bound to the process the entry holds now. Cancelling the previous loop first
    // keeps two loops from counting misses for one entry.
    entry->healthTask = spawnSerialized(healthLoop(weak_from_this(), bus_, id, entry->process, timings_.healthInterval));
}

// Holds the supervisor only weakly, so a sleeping loop does not keep it alive. The sleep comes
// before the ping: with the default 10 s interval and pings that run into their 5 s limit, misses
// fall at about 15, 30 and 45 s after the hello, where the service degrades, and the sixth at
// about 90 s forces the kill.
Awaitable<void> Supervisor::healthLoop(std::weak_ptr<Supervisor> weak, std::shared_ptr<BusServer> bus, std::string id,
    std::shared_ptr<ServiceProcess> process, Clock::duration interval)
{
    for (;;) {
        bool cancelled = false;
        try {
            co_await sleepFor(interval);
        } catch (const CancelledError&) {
            cancelled = true;
        }
        if (cancelled) co_return;
        bool answered = false;
        // Whatever the request throws counts as a miss. The catch-all also swallows an exception
        // raised by a cancellation, which is why the cancellation state is asked separately
        // afterwards.
        try {
            const std::string method(BusMethod::healthPing);
            co_await bus->request(id, method, std::nullopt, pingTimeout, BusServer::Binding::service);
            answered = true;
        } catch (...) {
        }
        // A loop cancelled meanwhile (its process ended, the service is being stopped) does not
        // speak for the process any more.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return;
        // Locked only after both waits and released at the end of the round, before the next
        // sleep.
        auto self = weak.lock();
        if (!self) co_return;
        if (answered) self->healthPingSucceeded(id, process);
        else self->healthPingMissed(id, process);
    }
}

void Supervisor::healthPingSucceeded(const std::string& id, const std::shared_ptr<ServiceProcess>& process)
{
    ServiceEntry* entry = find(id);
    // After a respawn the entry holds another process, and an answer from the earlier one must not
    // clear the new one's misses.
    if (!entry || entry->process != process) return;
    // One answer clears the whole count: after five misses and an answer, it again takes six in a
    // row to force a restart.
    entry->healthMisses = 0;
    if (entry->state == ServiceState::degraded) {
        entry->state = ServiceState::running;
        logger_.info(fmt::format("{} recuperado → running", id));
        notifyStateObservers();
    }
}

void Supervisor::healthPingMissed(const std::string& id, const std::shared_ptr<ServiceProcess>& process)
{
    ServiceEntry* entry = find(id);
    if (!entry || entry->process != process) return;
    // A service that is starting or stopping collects no misses; the hello time-out and the stop's
    // own escalation watch over those phases.
    if (entry->state != ServiceState::running && entry->state != ServiceState::degraded) return;
    const std::int64_t misses = ++entry->healthMisses;
    logger_.warning(fmt::format("{}: health.ping sin respuesta ({})", id, misses));
    // Asking for the running state makes the change to degraded happen once, though the later
    // misses are above the threshold too.
    if (entry->state == ServiceState::running && misses >= timings_.healthMissesForDegraded) {
        entry->state = ServiceState::degraded;
        logger_.warning(fmt::format("{} → degraded", id));
        notifyStateObservers();
    }
    if (misses >= timings_.healthMissesForRestart) {
        logger_.warning(fmt::format("{}: salud irrecuperable — restart forzado", id));
        // Only the signal is sent here. The entry keeps its state, so doHandleExit sees the exit
        // as unexpected and puts it through the restart policy like a crash. Until that exit is
        // handled, a further miss sends the signal again.
        if (entry->process) entry->process->signal(SIGKILL);
    }
}

// --- Exits -------------------------------------------------------------------------------------

Awaitable<void> Supervisor::exitTask(std::weak_ptr<Supervisor> weak, std::string id,
    std::shared_ptr<ServiceProcess> process, int code)
{
    if (auto self = weak.lock()) co_await self->doHandleExit(std::move(id), std::move(process), code);
}

Awaitable<void> Supervisor::doHandleExit(std::string id, std::shared_ptr<ServiceProcess> process, int code)
{
    // Reached from the process's exit handler by way of exitTask. It first detaches the ended
    // process from the entry, then decides whether the exit was wanted; only an unwanted one is
    // reported as a crash and counted as a failure.
    ServiceEntry* entry = find(id);
    // Only the end of the entry's current process counts; an earlier process's late exit
    // changes nothing.
    if (!entry || !entry->process || entry->process != process) co_return;
    entry->lastExitCode = code;
    cancelTask(entry->healthTask);
    cancelTask(entry->helloTimeoutTask);
    // The empty process is what doWaitForExit looks for, so it must be cleared before the
    // observers are notified.
    entry->process.reset();
    pidRegistry_.remove(id);

    // doStopService sets stopping before it asks the service to end, so the exit code plays no
    // part: even a killed process ends as stopped, without a restart.
    if (shuttingDown_ || entry->state == ServiceState::stopping) {
        entry->state = ServiceState::stopped;
        logger_.info(fmt::format("{} detenido (exit {})", id, code));
        notifyStateObservers();
        co_return;
    }

    logger_.warning(fmt::format("{} salió inesperadamente (exit {})", id, code));
    notifyStateObservers();
    const std::string executableName = entry->registered.executableURL.filename().string();
    std::vector<std::string> reports;
    const std::filesystem::path root = rootURL_;
    // The job gets its own copies of the name and the root, so it touches no supervisor state
    // while it runs. The reference to reports holds because this coroutine waits for the job to
    // finish.
    const std::function<void()> collect = [&reports, executableName, root] {
        reports = CrashReports::recent(executableName, root);
    };
    co_await runBlocking(collect);

    JSONValue::Object payload;
    payload.emplace("id", id);
    payload.emplace("exitCode", code);
    if (!reports.empty()) {
        JSONValue::Array names(reports.begin(), reports.end());
        payload.emplace("crashReports", std::move(names));
    }
    emit(CCEventType::serviceCrashed, JSONValue(std::move(payload)));
    // The entry pointer from before the wait is not used again, since the entry may have changed
    // meanwhile; doRegisterFailure looks it up by id.
    co_await doRegisterFailure(std::move(id));
}

// --- The restart policy ------------------------------------------------------------------------

Awaitable<void> Supervisor::doRegisterFailure(std::string id)
{
    ServiceEntry* entry = find(id);
    if (!entry) co_return;
    const RestartPolicy& policy = entry->registered.manifest.restartPolicy;
    const WallClock::time_point now = WallClock::now();
    const double window = static_cast<double>(policy.window);
    // A failure exactly as old as the window is dropped. With a window of 60 s and failures at 0,
    // 30 and 59 s, one at 60 s removes the first and brings the count to 3.
    std::erase_if(entry->failureTimestamps, [&](WallClock::time_point failure) {
        return !(std::chrono::duration<double>(now - failure).count() < window);
    });
    entry->failureTimestamps.push_back(now);
    const auto failures = static_cast<std::int64_t>(entry->failureTimestamps.size());

    // The failure just added counts too: with maxFailures 3 the third one inside the window ends
    // the restarts, and with 1 the first does, as in mode never. A failed service can still be
    // started through doStartService.
    if (policy.mode == RestartPolicy::Mode::never || failures >= policy.maxFailures) {
        entry->state = ServiceState::failed;
        logger_.error(fmt::format("{} → failed (circuit breaker: {} fallos en {}s)", id, failures, policy.window));
        notifyStateObservers();
        JSONValue::Object payload;
        payload.emplace("id", id);
        payload.emplace("failures", failures);
        emit(CCEventType::serviceFailed, JSONValue(std::move(payload)));
        co_return;
    }

    const auto& backoff = policy.backoffSeconds;
    // The failure count picks the delay, and the last entry serves all later failures. With delays
    // 1, 5 and 30, the first failure waits 1 s, the third 30 s and the fifth also 30 s, as min(4,
    // 2) is 2. An empty list restarts without delay.
    const std::int64_t delay = backoff.empty()
        ? 0
        : backoff[static_cast<std::size_t>(std::min<std::int64_t>(failures - 1, static_cast<std::int64_t>(backoff.size()) - 1))];
    ++entry->totalRestarts;
    notifyStateObservers();
    logger_.info(fmt::format("{}: restart #{} en {}s", id, entry->totalRestarts, delay));
    // The number ties the waiting task to this one restart. A newer restart or a cancellation
    // changes pendingRestart, and the older task then finds that its number no longer matches.
    const std::uint64_t number = ++lastRestartNumber_;
    entry->pendingRestart = number;
    // The backoff runs as a task of its own, so the exit handling does not wait it out. The state
    // stays up meanwhile, which doStopService reads as a restart to call off.
    entry->restartTask = spawnSerialized(restartAfterBackoff(weak_from_this(), id, number, delay));
}

Awaitable<void> Supervisor::restartAfterBackoff(std::weak_ptr<Supervisor> weak, std::string id, std::uint64_t number,
    std::int64_t delaySeconds)
{
    if (delaySeconds > 0) {
        bool cancelled = false;
        try {
            co_await sleepFor(saturatingSeconds(delaySeconds));
        } catch (const CancelledError&) {
            cancelled = true;
        }
        if (cancelled) co_return; // the restart was called off: nothing to spawn
    }
    if (auto self = weak.lock()) co_await self->doRespawnAfterBackoff(std::move(id), number);
}

Awaitable<void> Supervisor::doRespawnAfterBackoff(std::string id, std::uint64_t number)
{
    ServiceEntry* entry = find(id);
    if (!entry || entry->pendingRestart != number) co_return;
    // The number is used up before the checks, so a restart refused below is not tried again. The
    // checks are repeated here because a stop, a quarantine, the kill switch or another start may
    // have come during the delay.
    entry->pendingRestart.reset();
    if (!isUp(entry->state) || entry->process || shuttingDown_ || platformDisabled_ || quarantined_.contains(id)) {
        co_return;
    }
    // The state may still be running or degraded from before the exit, and handleHello accepts a
    // hello only in starting.
    entry->state = ServiceState::starting;
    notifyStateObservers();
    co_await doSpawn(std::move(id));
}

void Supervisor::cancelPendingRestart(ServiceEntry& entry)
{
    // Both steps are needed: the cancellation ends a task still asleep, and the cleared number
    // turns away one that has finished its sleep but not yet had its turn.
    cancelTask(entry.restartTask);
    entry.pendingRestart.reset();
}

} // namespace mirvalo
