#pragma once

#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloProtocol/Error.h"

namespace mirvalo {

// What to start: the program (a path, never looked up along PATH), the arguments after the
// program name, the child's whole environment, an optional working folder and the two
// descriptors that become its standard output and standard error.
struct LaunchRequest {
    std::string executable;
    std::vector<std::string> arguments{};
    Environment environment{};
    std::optional<std::string> workingDirectory{};
    int stdoutFD = 1;
    int stderrFD = 2;
    // Asks the system to make the child responsible for its own privacy permissions, when
    // the system offers that.
    bool disclaimResponsibility = false;
    // Standard input from the null device instead of closed, for a program that reads it.
    bool stdinFromNullDevice = false;
    // A session of its own (setsid) instead of only a process group of its own: the child has
    // no controlling terminal, so a program that would ask the terminal for input cannot.
    bool newSession = false;
    // The child's limits on open descriptors. When absent: the limits this process had before it raised its own
    // (DescriptorLimit), and this process's own when it never did.
    std::optional<rlimit> openFilesLimit{};
};

// The outcome of a launch: the child's pid, or the error number that posix_spawn returned.
struct LaunchResult {
    pid_t pid = -1;
    int error = 0;
};

// A program that must outlive this process: the program (a path), the arguments after the program name, its
// whole environment and its working folder (this process's own when absent).
struct DetachedLaunchRequest {
    std::string executable;
    std::vector<std::string> arguments{};
    Environment environment{};
    std::optional<std::string> workingDirectory{};
};

// How a detached program is started: with `systemdRun` as a transient unit of the user's service manager
// through that program, else on the plain route.
struct DetachedLaunchRoute {
    std::optional<std::string> systemdRun;

    // Under systemd (INVOCATION_ID set in `environment`) the build's systemd-run, else the plain route.
    static DetachedLaunchRoute forEnvironment(const Environment& environment);
};

// A detached program that did not start, with the reason in Spanish.
class DetachedLaunchError : public Error {
public:
    using Error::Error;
};

namespace ProcessLauncher {

// Starts the program with posix_spawn (fork and exec when its descriptor limit must differ from this
// process's own) and returns without waiting. The child:
//   - gets `executable` itself as its first argument;
//   - keeps no descriptor but its standard output and error (standard input closed too, or
//     the null device with `stdinFromNullDevice`);
//   - starts with every signal at its default action and an empty signal mask, whatever
//     this process ignores or blocks;
//   - runs in a process group of its own, so a Ctrl-C in this process's terminal reaches
//     this process alone (with `newSession`, in a session of its own, without a terminal);
//   - starts with the limits on open descriptors of LaunchRequest::openFilesLimit.
// May be called from any thread.
LaunchResult launch(const LaunchRequest& request);

// Starts a program that outlives this process and returns once it really started (its exec succeeded), without
// waiting for its end; throws DetachedLaunchError otherwise. Blocks the calling thread until then.
//
// Plain route: a new session (setsid) and a double fork, so that the program is no child of this process and
// leads no session; the intermediate process is reaped at once. The program gets standard input, output and
// error on the null device and no other descriptor, every signal at its default action, an empty signal mask,
// the descriptor limit this process started with, the request's environment and folder. A failed exec comes
// back through a close-on-exec pipe.
//
// systemd route: a stop of this process's unit ends every process of its control group, so the program runs
// as a transient unit of its own: `systemd-run --user --collect --quiet -p Type=exec`, with null standard
// output and error, the same folder and the request's environment as --setenv; systemd-run's exit status is
// the result (with Type=exec it fails when the exec does).
void launchDetached(const DetachedLaunchRequest& request, const DetachedLaunchRoute& route);
// With the route of the request's own environment.
void launchDetached(const DetachedLaunchRequest& request);

// systemd-run's arguments for `request`, after systemd-run's own name.
std::vector<std::string> systemdRunArguments(const DetachedLaunchRequest& request);

// The systemd-run this build uses (a build setting).
const char* systemdRunProgram();

// Whether the system offers the responsibility disclaim (looked up once, by name).
bool responsibilityDisclaimAvailable();

} // namespace ProcessLauncher
} // namespace mirvalo
