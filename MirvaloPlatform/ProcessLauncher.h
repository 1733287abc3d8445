#pragma once

#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include "MirvaloPlatform/ProcessEnvironment.h"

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

// Whether the system offers the responsibility disclaim (looked up once, by name).
bool responsibilityDisclaimAvailable();

} // namespace ProcessLauncher
} // namespace mirvalo
