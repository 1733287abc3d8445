#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloProtocol/Error.h"

namespace mirvalo {

// A program could not be started. Described "posix_spawn(<path>) falló: errno <n> (<text>)".
class SpawnError : public Error {
public:
    SpawnError(std::string executable, int errorNumber);

    const std::string& executable() const noexcept { return executable_; }
    int errorNumber() const noexcept { return errorNumber_; }

private:
    std::string executable_;
    int errorNumber_;
};

namespace Spawner {

// Starts `executable` (a path; no PATH search) with `arguments` after the program name (the
// child sees `executable` itself as its first argument), exactly `environment` as its whole
// environment, an optional working folder, and `stdoutFD` and `stderrFD` as its standard
// output and error. The child keeps no other descriptor (its standard input is closed),
// starts with default signal actions and an empty signal mask, and leads a process group of
// its own. With `disclaimTCC` the child is made responsible for its own privacy permissions
// where the system offers that. Returns the pid without waiting; throws SpawnError.
pid_t spawn(const std::string& executable, const std::vector<std::string>& arguments, const Environment& environment,
    const std::optional<std::string>& workingDirectory, int stdoutFD, int stderrFD, bool disclaimTCC);

// Whether the system offers the responsibility disclaim (reported at start-up).
bool disclaimAvailable();

} // namespace Spawner
} // namespace mirvalo
