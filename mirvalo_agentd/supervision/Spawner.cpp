/*
 * Puts a throwing front on ProcessLauncher: spawn() hands its arguments on by field name and turns
 * an error number in the result into a SpawnError, and disclaimAvailable() forwards its question
 * unchanged.
 */
#include "mirvalo_agentd/supervision/Spawner.h"

#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloPlatform/SystemError.h"

#include <fmt/format.h>

namespace mirvalo {

SpawnError::SpawnError(std::string executable, int errorNumber)
    : Error(fmt::format("posix_spawn({}) falló: errno {} ({})", executable, errorNumber, systemErrorText(errorNumber))),
      executable_(std::move(executable)), errorNumber_(errorNumber)
{
}

namespace Spawner {

pid_t spawn(const std::string& executable, const std::vector<std::string>& arguments, const Environment& environment,
    const std::optional<std::string>& workingDirectory, int stdoutFD, int stderrFD, bool disclaimTCC)
{
    const LaunchResult result = ProcessLauncher::launch({
        .executable = executable,
        .arguments = arguments,
        .environment = environment,
        .workingDirectory = workingDirectory,
        .stdoutFD = stdoutFD,
        .stderrFD = stderrFD,
        .disclaimResponsibility = disclaimTCC,
    });
    // The launcher reports failure as a number in its result, zero meaning success; `pid` is read
    // only in that case.
    if (result.error != 0) throw SpawnError(executable, result.error);
    return result.pid;
}

bool disclaimAvailable()
{
    return ProcessLauncher::responsibilityDisclaimAvailable();
}

} // namespace Spawner
} // namespace mirvalo
