#pragma once

// `repair-registration`: re-registers the agent's job, restarts the agent and
// tells from the breadcrumb and the pid file whether it came back from the
// installation or from the cached copy; escalates once to unregister and
// register.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "MirvaloRuntime/Executor.h"

namespace CLI {
class App;
}

namespace mirvalo {
class LaunchManager;
struct LaunchJob;
} // namespace mirvalo

namespace mirvalo::mirvaloctl {

// The time of a respawn check: monotonic, so that a step of the wall clock
// neither stretches nor cuts its deadlines, and the pauses on the same clock.
// Tests put a clock of their own in its place.
class RespawnClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~RespawnClock() = default;
    virtual TimePoint now() = 0;
    virtual void sleep(std::chrono::milliseconds pause) = 0;

    static RespawnClock& system();
};

struct RepairRegistration {
    enum class Origin { fromInstall, fromCache, notReturned };

    static constexpr auto overallWait = std::chrono::seconds(30);
    static constexpr auto settling = std::chrono::seconds(5);
    static constexpr auto pause = std::chrono::milliseconds(200);

    std::string root;
    std::string label;

    void declare(CLI::App& command);
    Awaitable<void> run() const;

    // The pid a pid file's text names: white space and line ends trimmed from
    // both ends, then an optional sign and decimal digits within the signed
    // 32-bit range; nothing for anything else or a number that is not above 0.
    static std::optional<pid_t> agentPid(std::string_view text);
    // Whether the pid file names a live process.
    static bool agentAlive(const std::filesystem::path& pidFile);
    // The size of "run/respawned-from-cache.log" under `root`; 0 when it cannot
    // be read.
    static std::uintmax_t breadcrumbSize(const std::filesystem::path& root);

    // The wait after the restart: `fromCache` as soon as the breadcrumb outgrows
    // `baseline`; once the pid file names a live agent, `fromInstall` when the
    // breadcrumb stays put for the settling time (which may run past the overall
    // wait); `notReturned` when the overall wait ends first.
    static Origin awaitRespawn(const std::filesystem::path& root, std::uintmax_t baseline, RespawnClock& clock);

private:
    void repair(LaunchManager& launch, const LaunchJob& job) const;
    Origin verifyRespawnComesFromInstall(LaunchManager& launch, const LaunchJob& job) const;
    void report(std::string_view outcome, const std::string& detail,
        std::optional<std::string_view> strategy = std::nullopt) const;
};

} // namespace mirvalo::mirvaloctl
