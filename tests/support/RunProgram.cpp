/*
 * Starts a child program, waits for it to end and hands back its status with what it printed. The
 * arguments and the environment become null-terminated pointer arrays, the spawn settings redirect
 * the three standard streams and reset the signal state, and the two capture files are read once
 * the child has been waited for. The capture folder belongs to the call and goes away with it.
 */
#include "tests/support/RunProgram.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "MirvaloPlatform/FileDescriptor.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

namespace {

// The spawn settings, released at the end of their scope.
struct SpawnSettings {
    SpawnSettings()
    {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings()
    {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

} // namespace

// `try_emplace` keeps a value the caller has set, so this process's options only fill a gap.
Environment withSanitizerOptions(Environment environment)
{
    if (const char* options = std::getenv("TSAN_OPTIONS")) environment.try_emplace("TSAN_OPTIONS", options);
    return environment;
}

ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const Environment& environment, const RunOptions& options)
{
    // The two streams go to files, so that neither can fill up while the other is read.
    TemporaryFolder captures;
    // Close-on-exec keeps these descriptors themselves out of the child; the copies `dup2` makes
    // as its standard streams do not carry the flag and stay open.
    const FileDescriptor in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const FileDescriptor out(::open((captures / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const FileDescriptor err(::open((captures / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!in || !out || !err) throw std::runtime_error("cannot open the capture files");

    const std::string firstArgument = options.firstArgument.value_or(program.string());
    std::vector<char*> argv{const_cast<char*>(firstArgument.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // `envp` points into these strings, so the vector is complete before the first pointer is
    // taken: growing it later could move them.
    std::vector<std::string> variables;
    for (const auto& [name, value] : withSanitizerOptions(environment)) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);

    SpawnSettings settings;
    ::posix_spawn_file_actions_adddup2(&settings.actions, in.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&settings.actions, out.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&settings.actions, err.get(), STDERR_FILENO);
    // The file actions run before the exec, so a relative `program` is looked up from this folder.
    if (options.workingDirectory)
        ::posix_spawn_file_actions_addchdir_np(&settings.actions, options.workingDirectory->c_str());
    // Ignored signals and the signal mask survive an exec; without this reset the child would
    // inherit those of the test. The flags make both settings take effect.
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&settings.attributes, &all);
    ::posix_spawnattr_setsigmask(&settings.attributes, &none);
    ::posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), &settings.actions, &settings.attributes, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start " + program.string());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ProgramResult result;
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.output = readFile(captures / "out");
    result.errors = readFile(captures / "err");
    return result;
}

} // namespace mirvalo::testsupport
