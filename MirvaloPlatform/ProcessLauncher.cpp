#include "MirvaloPlatform/ProcessLauncher.h"

#include "MirvaloPlatform/DescriptorLimit.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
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

namespace {

// Makes `from` the child's descriptor `to`. A descriptor that already has that number keeps it, without its
// close-on-exec flag (as posix_spawn's dup2 action does).
int moveDescriptor(int from, int to)
{
    if (from != to) return ::dup2(from, to) < 0 ? errno : 0;
    const int flags = ::fcntl(from, F_GETFD);
    return flags < 0 || ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC) < 0 ? errno : 0;
}

// Reports a failure of the child through `report` and ends it.
[[noreturn]] void failInChild(int report, int error)
{
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// The child of forkAndExec, between fork and exec: only async-signal-safe calls, the same steps as the
// posix_spawn settings of launch() plus the limit. A failure goes to `report` as its errno.
[[noreturn]] void becomeProgram(const LaunchRequest& request, const rlimit& limit, char* const* argv,
    char* const* envp, int report)
{
    auto fail = [report](int error) { failInChild(report, error); };
    // The parent's handlers and ignored signals end here; its internal signals refuse, and need nothing.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL)
            (void)::sigaction(signal, &standard, nullptr);
    }
    if ((request.newSession ? ::setsid() : ::setpgid(0, 0)) < 0) fail(errno);
    if (int error = moveDescriptor(request.stdoutFD, STDOUT_FILENO)) fail(error);
    if (int error = moveDescriptor(request.stderrFD, STDERR_FILENO)) fail(error);
    if (request.workingDirectory && ::chdir(request.workingDirectory->c_str()) != 0) fail(errno);
    // Everything above standard error but the report, which closes with the exec.
    if (report > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    ::close(STDIN_FILENO);
    // Number 0 is the lowest free one now.
    if (request.stdinFromNullDevice && ::open("/dev/null", O_RDONLY) < 0) fail(errno);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail(errno);
    sigset_t noSignal;
    ::sigemptyset(&noSignal);
    ::sigprocmask(SIG_SETMASK, &noSignal, nullptr);
    ::execve(request.executable.c_str(), argv, envp);
    failInChild(report, errno);
}

// posix_spawn cannot set a limit in the child: this path forks, sets it there and execs. Every signal stays
// blocked from the fork until the child has put its actions back to the defaults.
LaunchResult forkAndExec(const LaunchRequest& request, const rlimit& limit, char* const* argv, char* const* envp)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
    sigset_t everySignal;
    std::memset(&everySignal, 0xff, sizeof everySignal);
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &everySignal, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) becomeProgram(request, limit, argv, envp, report[1]);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return {-1, forkError};
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got <= 0) return {pid, 0}; // the exec closed the report: the program runs
    // The child ends at once; it is reaped here, as posix_spawn leaves no child after a failure.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, error};
}

// The limit the child must be given when it differs from this process's own.
std::optional<rlimit> childLimit(const LaunchRequest& request)
{
    std::optional<rlimit> wanted = request.openFilesLimit ? request.openFilesLimit : DescriptorLimit::inheritedLimit();
    rlimit own{};
    if (!wanted || (::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_cur == wanted->rlim_cur
                       && own.rlim_max == wanted->rlim_max))
        return std::nullopt;
    return wanted;
}

} // namespace

LaunchResult launch(const LaunchRequest& request)
{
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

    if (const std::optional<rlimit> limit = childLimit(request))
        return forkAndExec(request, *limit, argv.data(), envp.data());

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

    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, request.executable.c_str(), &settings.actions, &settings.attributes,
        argv.data(), envp.data());
    if (result != 0) return {-1, result};
    return {pid, 0};
}

} // namespace mirvalo::ProcessLauncher
