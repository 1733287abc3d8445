#include "MirvaloPlatform/ProcessHandle.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace mirvalo {

namespace {

// The system calls themselves: this C library's <sys/pidfd.h> lacks C linkage for C++.
int pidfdOpen(pid_t pid) noexcept
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int descriptor, int signal) noexcept
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0));
}

} // namespace

std::optional<ProcessHandle> ProcessHandle::open(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    const int descriptor = pidfdOpen(pid); // close-on-exec
    if (descriptor < 0) return std::nullopt;
    return ProcessHandle(descriptor, pid);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), pid_(other.pid_)
{
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = std::exchange(other.descriptor_, -1);
        pid_ = other.pid_;
    }
    return *this;
}

ProcessHandle::~ProcessHandle()
{
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool ProcessHandle::sendSignal(int signal) const noexcept
{
    return pidfdSendSignal(descriptor_, signal) == 0;
}

bool ProcessHandle::hasEnded() const noexcept
{
    return waitForEnd(std::chrono::milliseconds(0));
}

bool ProcessHandle::waitForEnd(std::chrono::milliseconds timeout) const noexcept
{
    // A pidfd becomes readable when its process ends.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{descriptor_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

std::optional<int> ProcessHandle::reap() const noexcept
{
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PIDFD, static_cast<id_t>(descriptor_), &info, WEXITED) == 0) break;
        if (errno != EINTR) return std::nullopt;
    }
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status; // CLD_KILLED, CLD_DUMPED
}

int exitCodeFromWaitStatus(int status) noexcept
{
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace mirvalo
