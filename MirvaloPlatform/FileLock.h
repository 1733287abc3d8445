#pragma once

#include <sys/types.h>

#include <filesystem>

#include "MirvaloPlatform/FileDescriptor.h"

namespace mirvalo {

// An exclusive advisory lock (flock(2)) on one file, tried once without waiting and held while this object
// lives. Processes that agree on the file take turns through it; nobody else is kept from the file.
class ExclusiveFileLock {
public:
    enum class Outcome {
        held,          // the lock is ours until release() or the end of this object
        heldElsewhere, // another open file holds it (another process, as a rule)
        unavailable,   // the file could not be opened or made
    };

    // Opens `path` for reading and writing, close-on-exec and never through a link, making it with exactly
    // `mode` when absent, then tries the lock. The file stays after the lock is released.
    static ExclusiveFileLock tryAcquire(const std::filesystem::path& path, mode_t mode);

    Outcome outcome() const noexcept { return outcome_; }

    // Releases the lock and closes the file; nothing when it was not held.
    void release() noexcept;

private:
    ExclusiveFileLock(FileDescriptor file, Outcome outcome) : file_(std::move(file)), outcome_(outcome) {}

    FileDescriptor file_;
    Outcome outcome_;
};

} // namespace mirvalo
