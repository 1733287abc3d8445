#pragma once

// What tests of child processes share: the signal state of a running agent, and file modes.

#include <csignal>
#include <filesystem>
#include <pthread.h>
#include <sys/stat.h>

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

} // namespace mirvalo::testsupport
