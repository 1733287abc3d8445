/*
 * Registers, starts, stops and reports launch jobs by keeping systemd unit files on disk and
 * running systemctl on them. Registration finds the program in the bundle, writes the unit if its
 * text changed, reloads the manager and enables the unit; removal disables it, deletes the file
 * and reloads. The job's kind picks the unit folder, the target and whether systemctl gets
 * "--user", and these three must agree. Apart from its configuration the object holds no state, so
 * the disk decides.
 */
#include "MirvaloPlatform/SystemdLaunchManager.h"

#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileIO.h"

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

// A user's manager has no multi-user.target, so the agent hangs on default.target. The unit text
// and enablementLink both take the target from here; if they differed, status would look for the
// link in the wrong folder.
const char* wantedBy(const LaunchJob& job)
{
    return job.kind == LaunchJob::Kind::agent ? "default.target" : "multi-user.target";
}

std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

} // namespace

SystemdLaunchManager::Configuration SystemdLaunchManager::Configuration::forEnvironment(const Environment& environment)
{
    Configuration configuration;
    configuration.bundle = ApplicationPaths::mainBundle();
    const auto configHome = environment.find("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME counts as unset: "/x/cfg" gives /x/cfg/systemd/user,
    // while "cfg" falls back to the home folder.
    const fs::path base = configHome != environment.end() && fs::path(configHome->second).is_absolute()
        ? fs::path(configHome->second)
        : ApplicationPaths::homeFolder(environment) / ".config";
    configuration.userUnitFolder = base / "systemd/user";
    return configuration;
}

SystemdLaunchManager::SystemdLaunchManager(Configuration configuration)
    : configuration_(std::move(configuration))
{
}

fs::path SystemdLaunchManager::unitPath(const LaunchJob& job) const
{
    const fs::path& folder
        = job.kind == LaunchJob::Kind::agent ? configuration_.userUnitFolder : configuration_.systemUnitFolder;
    return folder / job.unitName();
}

// `systemctl enable` makes this link from the unit's WantedBy line; for an agent it lies in
// default.target.wants beside the unit file.
fs::path SystemdLaunchManager::enablementLink(const LaunchJob& job) const
{
    return unitPath(job).parent_path() / (std::string(wantedBy(job)) + ".wants") / job.unitName();
}

std::string SystemdLaunchManager::unitText(const LaunchJob& job, const fs::path& program)
{
    const bool agent = job.kind == LaunchJob::Kind::agent;
    return std::string("[Unit]\nDescription=")
        + (agent ? "Mirvalo — agente de la plataforma" : "Mirvalo — daemon de operaciones privilegiadas")
        + "\n\n[Service]\nType=simple\nExecStart=" + systemdQuotedPath(program)
        + "\nRestart=on-failure\n\n[Install]\nWantedBy=" + wantedBy(job) + "\n";
}

std::optional<fs::path> SystemdLaunchManager::program(const LaunchJob& job) const
{
    if (!configuration_.bundle) return std::nullopt;
    const fs::path path = configuration_.bundle->contents / "MacOS" / job.programName();
    std::error_code error;
    // A folder can pass the X_OK test too, hence the check for a regular file.
    if (!fs::is_regular_file(path, error) || ::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return path;
}

int SystemdLaunchManager::systemctl(const LaunchJob& job, std::vector<std::string> arguments) const
{
    if (job.kind == LaunchJob::Kind::agent) arguments.insert(arguments.begin(), "--user");
    return runLaunchProgram(configuration_.systemctl, arguments);
}

void SystemdLaunchManager::systemctlOrThrow(const LaunchJob& job, std::vector<std::string> arguments) const
{
    // systemctl inserts "--user" into its own copy, so the error text shows the arguments without
    // it.
    const int status = systemctl(job, arguments);
    if (status != 0)
        throw LaunchError("systemctl " + joined(arguments) + " terminó con estado " + std::to_string(status));
}

void SystemdLaunchManager::registerJob(const LaunchJob& job)
{
    const auto program = this->program(job);
    if (!program)
        throw LaunchError("el bundle no contiene el programa " + job.programName() + " del trabajo " + job.label);
    const fs::path unit = unitPath(job);
    const std::string text = unitText(job, *program);
    // A unit that runs another copy of the program is rewritten; one that already
    // runs this copy stays as it is.
    std::string current;
    try {
        // A unit that is absent or cannot be read leaves `current` empty, which never equals the
        // generated text, so the unit is written.
        current = readWholeFile(unit);
    } catch (const std::exception&) {
    }
    if (current != text) {
        std::error_code error;
        fs::create_directories(unit.parent_path(), error);
        if (error) throw LaunchError("no se pudo crear " + unit.parent_path().string() + ": " + error.message());
        try {
            AtomicFile::replace(text, unit, 0644);
        } catch (const Error& failure) {
            throw LaunchError("no se pudo escribir la unidad " + unit.string() + ": " + failure.description());
        }
    }
    // Runs even for an unchanged unit, so repeating a registration that failed here can complete
    // it. The reload comes first because the manager works from its loaded copy of the unit.
    systemctlOrThrow(job, {"daemon-reload"});
    systemctlOrThrow(job, {"enable", "--now", job.unitName()});
}

void SystemdLaunchManager::unregisterJob(const LaunchJob& job)
{
    const fs::path unit = unitPath(job);
    std::error_code error;
    if (!fs::exists(unit, error)) throw LaunchError("el trabajo " + job.label + " no está registrado");
    // Comes before the removal, while systemctl can still read from the unit file which links to
    // drop.
    systemctlOrThrow(job, {"disable", "--now", job.unitName()});
    // False without an error means the file had already gone, which counts as removed.
    if (!fs::remove(unit, error) && error)
        throw LaunchError("no se pudo borrar la unidad " + unit.string() + ": " + error.message());
    systemctlOrThrow(job, {"daemon-reload"});
}

// A missing program wins over everything else: notFound is returned even if the unit is still
// enabled.
int SystemdLaunchManager::status(const LaunchJob& job)
{
    if (!program(job)) return LaunchJobStatus::notFound;
    std::error_code error;
    if (!fs::exists(unitPath(job), error)) return LaunchJobStatus::notRegistered;
    return fs::exists(fs::symlink_status(enablementLink(job), error)) ? LaunchJobStatus::enabled
                                                                      : LaunchJobStatus::notRegistered;
}

// Returns systemctl's exit status as it is, where registration would throw.
int SystemdLaunchManager::bootout(const LaunchJob& job) { return systemctl(job, {"stop", job.unitName()}); }

int SystemdLaunchManager::kickstart(const LaunchJob& job) { return systemctl(job, {"restart", job.unitName()}); }

} // namespace mirvalo
