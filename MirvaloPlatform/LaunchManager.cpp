/*
 * Starts a program as a child of this process and polls it to its end, quotes paths for systemd,
 * and picks the launch manager a caller gets. A run goes through ProcessLauncher::launch, whose
 * failure comes back as an errno in the result and is turned into a LaunchError here. The three
 * functions share nothing but the polling interval, which only the wait uses.
 */
#include "MirvaloPlatform/LaunchManager.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "MirvaloPlatform/FakeLaunchManager.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloPlatform/SystemdLaunchManager.h"

namespace mirvalo {

namespace {

constexpr auto exitPollInterval = std::chrono::milliseconds(50);

} // namespace

int runLaunchProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments, int stdoutFD)
{
    const int nullDevice = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nullDevice < 0) throw LaunchError("no se pudo abrir /dev/null: " + systemErrorText(errno));
    // Owns the descriptor until the function is left, so the throws below release it too; it must
    // stay open through the launch, which duplicates it into the child.
    FileDescriptor nullOwner(nullDevice);
    LaunchRequest request;
    request.executable = program.string();
    request.arguments = arguments;
    request.environment = ProcessEnvironment::current();
    request.stdoutFD = stdoutFD < 0 ? nullDevice : stdoutFD;
    request.stderrFD = nullDevice;
    request.stdinFromNullDevice = true;
    const LaunchResult launched = ProcessLauncher::launch(request);
    if (launched.error != 0)
        throw LaunchError("no se pudo ejecutar " + program.string() + ": " + systemErrorText(launched.error));
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(launched.pid, &status, WNOHANG);
        if (ended == launched.pid) break;
        // With WNOHANG, 0 means the child still runs. An interrupted call is treated the same way
        // and tried again after the sleep; another error, such as ECHILD when the child was
        // already reaped elsewhere, ends the wait.
        if (ended < 0 && errno != EINTR)
            throw LaunchError("no se pudo esperar a " + program.string() + ": " + systemErrorText(errno));
        std::this_thread::sleep_for(exitPollInterval);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Works in a single pass, so the characters it adds are not escaped again: /opt/a$b%c becomes
// "/opt/a$$b%%c", quotes included.
std::string systemdQuotedPath(const std::filesystem::path& program)
{
    std::string quoted = "\"";
    for (const char c : program.string()) {
        switch (c) {
        case '%':
            quoted += "%%";
            break;
        case '$':
            quoted += "$$";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '"':
            quoted += "\\\"";
            break;
        default:
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::unique_ptr<LaunchManager> LaunchManager::forEnvironment(const Environment& environment)
{
    const auto fake = environment.find("MIRVALO_LAUNCH_FAKE_DIR");
    if (fake != environment.end() && !fake->second.empty())
        return std::make_unique<FakeLaunchManager>(fake->second, ApplicationPaths::mainBundle());
    return std::make_unique<SystemdLaunchManager>(SystemdLaunchManager::Configuration::forEnvironment(environment));
}

} // namespace mirvalo
