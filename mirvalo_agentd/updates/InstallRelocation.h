#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloRuntime/Logger.h"

// Keeps the agent from running out of the platform's rollback copy, "platform/previous-app" under the data root:
// an agent started from there replaces itself (same process, same arguments) with the agent of the installed app
// bundle; any other start records the app bundle it runs from in "platform/installed-app.path", so that a later
// start from the rollback copy knows where to go. Runs once, first thing at start-up, outside development mode;
// it never fails: the agent either goes on where it is or is replaced.
namespace mirvalo::InstallRelocation {

// Marks a start that is a relaunch out of the rollback copy; its value is the program that was left.
inline constexpr const char* relaunchMarker = "MIRVALO_RELAUNCHED_FROM_CACHE";

// What the running agent has to do about where it lies.
struct Action {
    enum class Kind {
        none,     // not inside the rollback copy
        reexec,   // replace the program with `target`
        degraded, // inside the rollback copy with no way out; `reason` says why
    };
    Kind kind = Kind::none;
    std::filesystem::path target;
    std::string reason;

    bool operator==(const Action&) const = default;
};

// The decision for an agent at `executable` (links resolved) under `root` (links resolved): `marked` tells whether
// the relaunch marker is in its environment.
Action decide(const std::filesystem::path& root, const std::filesystem::path& executable, bool marked);

// The whole step: decides for the running program and acts. With `reexec` it replaces the process with the
// target, handing it the process's own arguments after the first and `environment` plus the marker; it returns
// only when that failed (an error line says so).
void relocateIfNeeded(const std::filesystem::path& root, const Environment& environment, const Logger& logger);

// The installed app bundle recorded in "platform/installed-app.path" (blanks and line ends at both ends dropped),
// or nothing when there is no readable, non-empty record.
std::optional<std::filesystem::path> recordedApp(const std::filesystem::path& root);

// Records the app bundle that holds `executable`, unless there is none or the record already names it; logs the
// new record. Failures are ignored.
void recordInstalledApp(const std::filesystem::path& root, const std::filesystem::path& executable,
    const Logger& logger);

// The app bundle three levels above `executable` (X.app/Contents/MacOS/program), or nothing.
std::optional<std::filesystem::path> appBundle(const std::filesystem::path& executable);

// Adds "<UTC time> <from>\n" to "run/respawned-from-cache.log"; failures are ignored.
void leaveBreadcrumb(const std::filesystem::path& root, const std::filesystem::path& from);

} // namespace mirvalo::InstallRelocation
