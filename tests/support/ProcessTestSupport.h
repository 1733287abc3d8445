#pragma once

// What tests of child processes share: children killed and reaped at the end of the test,
// the signal state of a running agent, and file modes.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace mirvalo::testsupport {

// While it lives, this process ignores SIGINT and SIGTERM and blocks SIGUSR1, as the agent
// does once it handles its stop signals itself.
class SignalsIgnoredAndBlocked {
public:
    SignalsIgnoredAndBlocked()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGINT, &ignore, &oldInt_);
        ::sigaction(SIGTERM, &ignore, &oldTerm_);
        sigset_t block;
        ::sigemptyset(&block);
        ::sigaddset(&block, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    }
    ~SignalsIgnoredAndBlocked()
    {
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    SignalsIgnoredAndBlocked(const SignalsIgnoredAndBlocked&) = delete;
    SignalsIgnoredAndBlocked& operator=(const SignalsIgnoredAndBlocked&) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    sigset_t oldMask_{};
};

// The permission bits of a file or folder (0 when it cannot be read).
inline mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A program started with `posix_spawn`; killed and reaped at the end of the test.
class ChildProcess {
public:
    // `arguments` starts with argv[0].
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments)
    {
        std::vector<char*> argv;
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("posix_spawn " + program.string());
    }
    // Adopts a child started otherwise.
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ~ChildProcess()
    {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Kills the child and waits until it has ended, leaving it a zombie: its pid stays taken.
    void killLeavingZombie()
    {
        ::kill(pid_, SIGKILL);
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    void reap()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

} // namespace mirvalo::testsupport
