// The supervisor's stops: one service with its escalation, every service in reverse
// dependency order, and the final shutdown.

#include "mirvalo_agentd/supervision/Supervisor.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloProtocol/BusMethod.h"

#include <csignal>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace mirvalo {

namespace {

// How long a stop waits after SIGKILL.
constexpr std::chrono::seconds killWait{5};

} // namespace

Awaitable<void> Supervisor::stopService(std::string id)
{
    return detached(doStopService(std::move(id), false));
}

// Escalates from a request over the bus to SIGTERM and then SIGKILL, waiting for the exit after
// each. With the default timings that takes at most about 10 + 2 + 2 + 5 = 19 s. A single stop
// passes includeBlocked as false and leaves a blocked service's process running; the stop of all
// services passes true.
Awaitable<void> Supervisor::doStopService(std::string id, bool includeBlocked)
{
    ServiceEntry* entry = find(id);
    if (!entry) co_return;
    const ServiceState state = entry->state;
    const bool up = state == ServiceState::starting || state == ServiceState::running || state == ServiceState::degraded;
    if (!entry->process) {
        // Between an exit and its restart: the stop calls the restart off for good.
        if (up) {
            cancelPendingRestart(*entry);
            entry->state = ServiceState::stopped;
            logger_.info(fmt::format("{} detenido (reinicio cancelado)", id));
            notifyStateObservers();
        }
        co_return;
    }
    if (!up && !(includeBlocked && state == ServiceState::blocked)) co_return;
    // A handle of its own, because doHandleExit clears the entry's process during the waits below.
    // The signals thus go to the process this stop began with.
    const std::shared_ptr<ServiceProcess> process = entry->process;
    // Set before the request goes out, so that even a very quick exit is taken as wanted and not
    // restarted.
    entry->state = ServiceState::stopping;
    cancelTask(entry->healthTask);
    notifyStateObservers();

    try {
        const std::string method(BusMethod::serviceStop);
        JSONValue::Object params;
        params.emplace("reason", "platformRequested");
        std::optional<JSONValue> request(JSONValue(std::move(params)));
        // An answer only means the request was heard. The wait for the exit follows either way,
        // and a time-out or error merely leads to the same place with a log line.
        co_await bus_->request(id, method, std::move(request), timings_.stopDeadline, BusServer::Binding::service);
    } catch (...) {
        logger_.debug(fmt::format("{}: service.stop no respondió ({}) — SIGTERM", id, failureText(std::current_exception())));
    }
    if (co_await doWaitForExit(id, timings_.termGrace)) co_return;
    process->signal(SIGTERM);
    if (co_await doWaitForExit(id, timings_.termGrace)) co_return;
    logger_.warning(fmt::format("{}: SIGKILL", id));
    process->signal(SIGKILL);
    co_await doWaitForExit(id, killWait);
}

Awaitable<bool> Supervisor::doWaitForExit(std::string id, Clock::duration timeout)
{
    const Clock::time_point deadline = saturatingDeadline(Clock::now(), timeout);
    // Looked at again on every change: the exit handling that clears the process ends the wait.
    const std::function<bool()> gone = [this, &id] {
        const ServiceEntry* entry = find(id);
        // A removed entry counts as gone too, so the wait does not run on for a service nobody
        // keeps.
        return !entry || !entry->process;
    };
    co_return co_await changes_.waitFor(gone, deadline);
}

Awaitable<void> Supervisor::doStopAllInReverseOrder()
{
    std::set<std::string> stopped;
    // A copy, since the member could be replaced while the stops are awaited.
    const std::vector<std::vector<std::string>> levels = startupLevels_;
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        for (const std::string& id : *level) {
            // One at a time, unlike the start: a service is asked to stop only after those of the
            // later levels, which may depend on it, have had their full stop.
            co_await doStopService(id, true);
            stopped.insert(id);
        }
    }
    // Services outside the levels, for example all of them after a dependency cycle. The ids are
    // collected first because services_ may change during the awaited stops, which would upset a
    // running iteration.
    std::vector<std::string> rest;
    for (const auto& [id, entry] : services_) {
        if (!stopped.contains(id)) rest.push_back(id);
    }
    for (const std::string& id : rest) co_await doStopService(id, true);
}

Awaitable<void> Supervisor::shutdown()
{
    return detached(doShutdown());
}

Awaitable<void> Supervisor::doShutdown()
{
    // Raised before the first wait: from here on doHandleExit records each exit as stopped and
    // doRespawnAfterBackoff refuses restarts already under way.
    shuttingDown_ = true;
    co_await doStopAllInReverseOrder();
}

} // namespace mirvalo
