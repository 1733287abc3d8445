/*
 * Signals, awaits and reaps one process through a pidfd, which stays bound to that process even if
 * its number is reused. Group signals are the exception: they go by the bare pid, so reap records
 * its success in reaped_ and signalGroup refuses from then on.
 */
#include "MirvaloPlatform/ProcessHandle.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // Zero must not get through: killpg with 0 would signal the caller's own group.
    if (pid <= 0) return std::nullopt;
    FileDescriptor descriptor(pidfdOpen(pid)); // close-on-exec
    if (!descriptor) return std::nullopt;
    return ProcessHandle(std::move(descriptor), pid);
}

bool ProcessHandle::sendSignal(int signal) const noexcept
{
    return pidfdSendSignal(descriptor_.get(), signal) == 0;
}

bool ProcessHandle::signalGroup(int signal) const noexcept
{
    if (reaped_) return false;
    return ::killpg(pid_, signal) == 0;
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
        // The time left is worked out again on each turn, so a poll interrupted by signals does
        // not stretch the timeout. Once nothing is left, poll gets 0 and only looks.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{descriptor_.get(), POLLIN, 0};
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
        // Without WNOHANG this blocks until the child ends. A success also consumes its exit
        // status, so a second reap fails.
        if (::waitid(P_PIDFD, static_cast<id_t>(descriptor_.get()), &info, WEXITED) == 0) break;
        if (errno != EINTR) return std::nullopt;
    }
    reaped_ = true;
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status; // CLD_KILLED, CLD_DUMPED
}

} // namespace mirvalo
