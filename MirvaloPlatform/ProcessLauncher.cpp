#include "MirvaloPlatform/ProcessLauncher.h"

#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

namespace mirvalo::ProcessLauncher {

namespace {

using DisclaimFunction = int (*)(posix_spawnattr_t*, bool);

DisclaimFunction disclaimFunction()
{
    static const DisclaimFunction function =
        reinterpret_cast<DisclaimFunction>(::dlsym(RTLD_DEFAULT, "responsibility_spawnattrs_setdisclaim"));
    return function;
}

// Owns the file actions and attributes of one spawn.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSettings()
    {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings()
    {
        ::posix_spawnattr_destroy(&attributes);
        ::posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

} // namespace

bool responsibilityDisclaimAvailable()
{
    return disclaimFunction() != nullptr;
}

LaunchResult launch(const LaunchRequest& request)
{
    SpawnSettings settings;
    int failure = 0;
    auto check = [&failure](int result) {
        if (failure == 0 && result != 0) failure = result;
    };

    check(::posix_spawn_file_actions_adddup2(&settings.actions, request.stdoutFD, STDOUT_FILENO));
    check(::posix_spawn_file_actions_adddup2(&settings.actions, request.stderrFD, STDERR_FILENO));
    if (request.workingDirectory)
        check(::posix_spawn_file_actions_addchdir_np(&settings.actions, request.workingDirectory->c_str()));
    // No close-by-default flag here: close everything above standard error, then standard input.
    check(::posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1));
    if (request.stdinFromNullDevice) {
        check(::posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    } else {
        check(::posix_spawn_file_actions_addclose(&settings.actions, STDIN_FILENO));
    }

    // Every signal, the C library's internal ones included (sigfillset leaves those out, and
    // the child would then start with them ignored).
    sigset_t everySignal;
    std::memset(&everySignal, 0xff, sizeof everySignal);
    sigset_t noSignal;
    ::sigemptyset(&noSignal);
    // A new session is a new process group too; asking for both would fail in the child.
    const int grouping = request.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    check(::posix_spawnattr_setflags(
        &settings.attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | grouping)));
    check(::posix_spawnattr_setsigdefault(&settings.attributes, &everySignal));
    check(::posix_spawnattr_setsigmask(&settings.attributes, &noSignal));
    if (!request.newSession) check(::posix_spawnattr_setpgroup(&settings.attributes, 0));
    if (failure != 0) return {-1, failure};

    if (request.disclaimResponsibility) {
        if (DisclaimFunction disclaim = disclaimFunction()) (void)disclaim(&settings.attributes, true);
    }

    std::vector<std::string> variables;
    variables.reserve(request.environment.size());
    for (const auto& [name, value] : request.environment) variables.push_back(name + "=" + value);

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(const_cast<char*>(request.executable.c_str()));
    for (const std::string& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(variables.size() + 1);
    for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, request.executable.c_str(), &settings.actions, &settings.attributes,
        argv.data(), envp.data());
    if (result != 0) return {-1, result};
    return {pid, 0};
}

} // namespace mirvalo::ProcessLauncher
