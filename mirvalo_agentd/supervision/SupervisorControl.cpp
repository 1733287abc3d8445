// The supervisor's kill switches (quarantine of a service, the platform switch) and the
// development hot-reload watcher.

#include "mirvalo_agentd/supervision/Supervisor.h"

#include "MirvaloProtocol/CCRecords.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Sleep.h"

#include <sys/stat.h>
#include <utility>

#include <fmt/format.h>

namespace mirvalo {

namespace {

constexpr std::chrono::milliseconds watchInterval{500};

// The modification time of `path` itself (a link's own, not its target's), in nanoseconds
// since 1970; nothing when it cannot be read.
std::optional<std::int64_t> modificationTime(const std::filesystem::path& path)
{
    struct stat attributes {};
    if (::lstat(path.c_str(), &attributes) != 0) return std::nullopt;
    return static_cast<std::int64_t>(attributes.st_mtim.tv_sec) * 1'000'000'000 + attributes.st_mtim.tv_nsec;
}

} // namespace

// --- Quarantine ----------------------------------------------------------------------------------

Awaitable<bool> Supervisor::quarantine(std::string id)
{
    return detached(doQuarantine(std::move(id)));
}

Awaitable<bool> Supervisor::doQuarantine(std::string id)
{
    if (!find(id)) co_return false;
    quarantined_.insert(id);
    saveControlState();
    // A blocked service that still has a process is stopped too: a quarantine leaves nothing running.
    co_await doStopService(id, true);
    if (ServiceEntry* entry = find(id)) {
        cancelPendingRestart(*entry);
        entry->state = ServiceState::quarantined;
    }
    notifyStateObservers();
    JSONValue::Object payload;
    payload.emplace("id", id);
    emit(CCEventType::quarantined, JSONValue(std::move(payload)));
    logger_.warning(fmt::format("{} → quarantined (kill switch)", id));
    co_return true;
}

// --- The platform switch -----------------------------------------------------------------------

Awaitable<void> Supervisor::disablePlatform()
{
    return detached(doDisablePlatform());
}

Awaitable<void> Supervisor::doDisablePlatform()
{
    platformDisabled_ = true;
    saveControlState();
    logger_.warning("platform.disable: deteniendo todos los servicios");
    co_await doStopAllInReverseOrder();
    notifyStateObservers();
}

Awaitable<void> Supervisor::enablePlatform()
{
    return detached(doEnablePlatform());
}

Awaitable<void> Supervisor::doEnablePlatform()
{
    platformDisabled_ = false;
    saveControlState();
    co_await doStartInDependencyOrder();
    notifyStateObservers();
}

// --- The development watcher ---------------------------------------------------------------------

Awaitable<void> Supervisor::startDevWatcher()
{
    auto start = [](std::shared_ptr<Supervisor> self) -> Awaitable<void> {
        self->watchTask_ = self->spawnSerialized(watch(self->weak_from_this()));
        co_return;
    };
    return serialized(start(shared_from_this()));
}

Awaitable<void> Supervisor::watch(std::weak_ptr<Supervisor> weak)
{
    std::map<std::string, std::int64_t> seen; // executable path -> modification time
    for (;;) {
        try {
            co_await sleepFor(watchInterval);
        } catch (const CancelledError&) {
            // Nothing cancels the watcher but the supervisor's end, which the next line sees.
        }
        auto self = weak.lock();
        if (!self) co_return;
        // The whole pass works on this snapshot, across the restarts' waits too.
        std::vector<std::pair<std::string, ServiceEntry>> snapshot(self->services_.begin(), self->services_.end());
        for (const auto& [id, entry] : snapshot) {
            if (entry.state != ServiceState::running) continue;
            const std::string path = entry.registered.executableURL.string();
            const std::optional<std::int64_t> modified = modificationTime(path);
            if (!modified) continue;
            const auto recorded = seen.find(path);
            if (recorded != seen.end() && *modified > recorded->second) {
                self->logger_.info(fmt::format("hot-reload: {} recompilado — reiniciando", id));
                co_await self->doStopService(id, false);
                co_await self->doStartService(id);
            }
            seen[path] = *modified;
        }
    }
}

} // namespace mirvalo
