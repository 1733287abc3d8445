#include "MirvaloPlatform/ProcessLauncher.h"

#include "MirvaloPlatform/DescriptorLimit.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/SystemError.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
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

// The argument and environment vectors of a program, built before any fork: the child may not allocate.
struct ProgramVectors {
    std::vector<std::string> variables;
    std::vector<char*> argv;
    std::vector<char*> envp;

    ProgramVectors(const std::string& executable, const std::vector<std::string>& arguments,
        const Environment& environment)
    {
        variables.reserve(environment.size());
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        argv.reserve(arguments.size() + 2);
        argv.push_back(const_cast<char*>(executable.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        envp.reserve(variables.size() + 1);
        for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
    }
};

// Reports a failure of the child through `report` and ends it.
[[noreturn]] void failInChild(int report, int error)
{
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// How the child of becomeProgram leaves this process's group.
enum class Grouping { processGroup, session, unchanged };

// The child of forkAndExec or launchDetached, between fork and exec: only async-signal-safe calls, the same
// steps as the posix_spawn settings of launch() plus the limit (none: this process's own). A failure goes to
// `report` as its errno.
[[noreturn]] void becomeProgram(const LaunchRequest& request, Grouping grouping, const rlimit* limit,
    char* const* argv, char* const* envp, int report)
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
    if (grouping == Grouping::session && ::setsid() < 0) fail(errno);
    if (grouping == Grouping::processGroup && ::setpgid(0, 0) < 0) fail(errno);
    if (int error = moveDescriptor(request.stdoutFD, STDOUT_FILENO)) fail(error);
    if (int error = moveDescriptor(request.stderrFD, STDERR_FILENO)) fail(error);
    if (request.workingDirectory && ::chdir(request.workingDirectory->c_str()) != 0) fail(errno);
    // Everything above standard error but the report, which closes with the exec.
    if (report > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    ::close(STDIN_FILENO);
    // Number 0 is the lowest free one now.
    if (request.stdinFromNullDevice && ::open("/dev/null", O_RDONLY) < 0) fail(errno);
    if (limit && ::setrlimit(RLIMIT_NOFILE, limit) != 0) fail(errno);
    sigset_t noSignal;
    ::sigemptyset(&noSignal);
    ::sigprocmask(SIG_SETMASK, &noSignal, nullptr);
    ::execve(request.executable.c_str(), argv, envp);
    failInChild(report, errno);
}

// Reads the errno a child reported through `report` (closing it): 0 when the exec closed the pipe.
int reportedError(int report)
{
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report, &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report);
    return got <= 0 ? 0 : error;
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
    if (pid == 0)
        becomeProgram(request, request.newSession ? Grouping::session : Grouping::processGroup, &limit, argv, envp,
            report[1]);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return {-1, forkError};
    }
    const int error = reportedError(report[0]);
    if (error == 0) return {pid, 0}; // the exec closed the report: the program runs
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
    const ProgramVectors vectors(request.executable, request.arguments, request.environment);
    char* const* argv = vectors.argv.data();
    char* const* envp = vectors.envp.data();

    if (const std::optional<rlimit> limit = childLimit(request)) return forkAndExec(request, *limit, argv, envp);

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
    const int result
        = ::posix_spawn(&pid, request.executable.c_str(), &settings.actions, &settings.attributes, argv, envp);
    if (result != 0) return {-1, result};
    return {pid, 0};
}

namespace {

// The plain route. Every signal stays blocked from the first fork until the program's child has put its
// actions back to the defaults.
void launchPlainDetached(const DetachedLaunchRequest& detached)
{
    const int nullDevice = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullDevice < 0) throw DetachedLaunchError("no se pudo abrir /dev/null: " + systemErrorText(errno));
    FileDescriptor nullOwner(nullDevice);
    LaunchRequest request{.executable = detached.executable, .workingDirectory = detached.workingDirectory,
        .stdoutFD = nullDevice, .stderrFD = nullDevice, .stdinFromNullDevice = true};
    const ProgramVectors vectors(detached.executable, detached.arguments, detached.environment);
    const std::optional<rlimit> limit = DescriptorLimit::inheritedLimit();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw DetachedLaunchError("no se pudo lanzar " + detached.executable + ": " + systemErrorText(errno));
    sigset_t everySignal;
    std::memset(&everySignal, 0xff, sizeof everySignal);
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &everySignal, &previous);
    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
        // The intermediate leads a new session and leaves at once; the program, its child, leads none, so it can
        // never take a terminal, and once the intermediate is reaped it is no child of this process.
        ::close(report[0]);
        if (::setsid() < 0) failInChild(report[1], errno);
        const pid_t program = ::fork();
        if (program == 0)
            becomeProgram(request, Grouping::unchanged, limit ? &*limit : nullptr, vectors.argv.data(),
                vectors.envp.data(), report[1]);
        if (program < 0) failInChild(report[1], errno);
        ::_exit(0);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (intermediate < 0) {
        ::close(report[0]);
        throw DetachedLaunchError("no se pudo lanzar " + detached.executable + ": " + systemErrorText(forkError));
    }
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe ends when the program's exec succeeded or when every process holding it has ended.
    if (const int error = reportedError(report[0]))
        throw DetachedLaunchError("no se pudo ejecutar " + detached.executable + ": " + systemErrorText(error));
}

// The systemd route: systemd-run started and awaited as an ordinary child.
void launchThroughSystemd(const DetachedLaunchRequest& detached, const std::string& systemdRun)
{
    const int nullDevice = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nullDevice < 0) throw DetachedLaunchError("no se pudo abrir /dev/null: " + systemErrorText(errno));
    FileDescriptor nullOwner(nullDevice);
    const LaunchResult launched = launch({.executable = systemdRun, .arguments = systemdRunArguments(detached),
        .environment = detached.environment, .stdoutFD = nullDevice, .stderrFD = nullDevice,
        .stdinFromNullDevice = true});
    if (launched.error != 0)
        throw DetachedLaunchError("no se pudo ejecutar " + systemdRun + ": " + systemErrorText(launched.error));
    int status = 0;
    while (::waitpid(launched.pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw DetachedLaunchError("no se pudo esperar a " + systemdRun + ": " + systemErrorText(errno));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code != 0)
        throw DetachedLaunchError(
            "systemd-run terminó con estado " + std::to_string(code) + " al lanzar " + detached.executable);
}

} // namespace

std::vector<std::string> systemdRunArguments(const DetachedLaunchRequest& request)
{
    std::vector<std::string> arguments{"--user", "--collect", "--quiet", "-p", "Type=exec", "-p",
        "StandardOutput=null", "-p", "StandardError=null"};
    std::error_code error;
    const std::string folder = request.workingDirectory.value_or(std::filesystem::current_path(error).string());
    if (!folder.empty()) arguments.push_back("--working-directory=" + folder);
    for (const auto& [name, value] : request.environment) arguments.push_back("--setenv=" + name + "=" + value);
    arguments.push_back("--");
    arguments.push_back(request.executable);
    arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
    return arguments;
}

const char* systemdRunProgram()
{
    return MIRVALO_SYSTEMD_RUN;
}

void launchDetached(const DetachedLaunchRequest& request, const DetachedLaunchRoute& route)
{
    if (route.systemdRun) {
        launchThroughSystemd(request, *route.systemdRun);
    } else {
        launchPlainDetached(request);
    }
}

void launchDetached(const DetachedLaunchRequest& request)
{
    launchDetached(request, DetachedLaunchRoute::forEnvironment(request.environment));
}

} // namespace mirvalo::ProcessLauncher

namespace mirvalo {

DetachedLaunchRoute DetachedLaunchRoute::forEnvironment(const Environment& environment)
{
    if (!environment.contains("INVOCATION_ID")) return {};
    return {ProcessLauncher::systemdRunProgram()};
}

} // namespace mirvalo
