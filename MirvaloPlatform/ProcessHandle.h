#pragma once

#include <chrono>
#include <optional>
#include <sys/types.h>
#include <utility>

#include "MirvaloPlatform/FileDescriptor.h"

namespace mirvalo {

// A handle on one process (a pidfd). Unlike a bare pid it can never name another process
// that received the same number later: once the process has ended and been reaped, signals
// sent through the handle fail instead of reaching a stranger.
class ProcessHandle {
public:
    // A handle on the process that has this pid now, or nothing when there is none (or the
    // system refuses one).
    static std::optional<ProcessHandle> open(pid_t pid);

    pid_t pid() const noexcept { return pid_; }

    // Sends `signal` to the process; signal 0 only tests that it still exists (running or
    // ended but not yet reaped). False when the process is gone or cannot be signalled.
    bool sendSignal(int signal) const noexcept;

    // Sends `signal` to the process group this process leads (every child of ProcessLauncher leads its own:
    // its group id is its pid), members that outlived the leader included. Only while the leader is unreaped,
    // when its id cannot name another group: false, sending nothing, once reap() has reaped it through this
    // handle, or when the group is empty. Use it only for a child of this process that this handle reaps.
    bool signalGroup(int signal) const noexcept;

    // Whether the process has ended (reaped or not).
    bool hasEnded() const noexcept;

    // Waits until the process has ended or `timeout` has passed; true when it has ended.
    // Works for any process, not only for children of this one.
    bool waitForEnd(std::chrono::milliseconds timeout) const noexcept;

    // Waits for a child of this process to end and reaps it. Gives its exit code: the exit
    // status, or 128 plus the signal number when a signal ended it (SIGKILL 137, SIGTERM
    // 143). Nothing when the wait fails (the process is not our child, or was reaped).
    std::optional<int> reap() const noexcept;

private:
    ProcessHandle(FileDescriptor descriptor, pid_t pid) noexcept : descriptor_(std::move(descriptor)), pid_(pid) {}

    FileDescriptor descriptor_;
    pid_t pid_ = 0;
    mutable bool reaped_ = false;
};

} // namespace mirvalo
