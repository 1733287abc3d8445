#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloProtocol/Error.h"

// The stand-in for launchd and its registration service: the platform's two
// jobs, the agent's as a systemd user unit and the daemon's as a system unit,
// registered to run the programs of the caller's own application bundle.
namespace mirvalo {

// A job, named by its launchd label. Its property list is the label plus
// ".plist", its unit the label plus ".service".
struct LaunchJob {
    enum class Kind { agent, daemon };

    Kind kind;
    std::string label;

    static LaunchJob agent(std::string label) { return {Kind::agent, std::move(label)}; }
    static LaunchJob daemon(std::string label) { return {Kind::daemon, std::move(label)}; }

    std::string plistName() const { return label + ".plist"; }
    std::string unitName() const { return label + ".service"; }
    // The program of the bundle the job runs: "mirvalo-agentd" or "mirvalod".
    std::string programName() const { return kind == Kind::agent ? "mirvalo-agentd" : "mirvalod"; }
};

// A job's registration status, by its raw value: 0 not registered, 1 enabled, 3
// not found (the bundle lacks the job's program). 2, waiting for someone's
// approval, has no meaning here.
namespace LaunchJobStatus {
inline constexpr int notRegistered = 0;
inline constexpr int enabled = 1;
inline constexpr int requiresApproval = 2;
inline constexpr int notFound = 3;
} // namespace LaunchJobStatus

// A registration, unregistration or verb that failed, described in Spanish.
class LaunchError : public Error {
public:
    using Error::Error;
};

class LaunchManager {
public:
    virtual ~LaunchManager() = default;

    // Registers the job to run its program from the caller's own bundle and
    // starts it; a registration that points at another copy is replaced. Blocks.
    // Throws LaunchError.
    virtual void registerJob(const LaunchJob& job) = 0;
    // Stops the job and removes its registration. Blocks. Throws LaunchError.
    virtual void unregisterJob(const LaunchJob& job) = 0;
    // The job's status as it stands, read fresh, without running any program.
    // Never fails.
    virtual int status(const LaunchJob& job) = 0;

    // "bootout": takes the running job down. "kickstart": restarts it, killing
    // the running instance. Each runs one program, waits for its end looking
    // every 50 ms and gives its exit status; throws LaunchError when the program
    // cannot be started.
    virtual int bootout(const LaunchJob& job) = 0;
    virtual int kickstart(const LaunchJob& job) = 0;

    // The fake over the folder in MIRVALO_LAUNCH_FAKE_DIR when that is set and
    // not empty, else systemd, both for the running program's bundle.
    static std::unique_ptr<LaunchManager> forEnvironment(const Environment& environment);
};

// Runs `program` with `arguments` (an argument vector, never a shell) and this
// process's environment, its standard error to the null device and its standard
// output to `stdoutFD` (a negative one: the null device too), looking every 50
// ms whether it has ended. Gives its exit status (128 plus the signal that
// ended it); throws LaunchError naming the program when it cannot be started.
int runLaunchProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments, int stdoutFD = 1);

// The `ExecStart=` value that runs `program` alone: quoted for systemd, "%",
// "$", "\" and '"' escaped so that no character of the path has a meaning of
// its own.
std::string systemdQuotedPath(const std::filesystem::path& program);

} // namespace mirvalo
