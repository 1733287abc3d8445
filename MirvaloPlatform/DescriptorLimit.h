#pragma once

#include <optional>
#include <sys/resource.h>

namespace mirvalo::DescriptorLimit {

// The soft and hard limits on open descriptors before and after a raise.
struct Raise {
    rlimit before{};
    rlimit after{};
};

// Raises this process's soft limit on open descriptors to its hard limit, and remembers the limit the process
// had the first time, for the programs it starts: ProcessLauncher gives them that one back, so a child
// starts with the limits it would have had without the raise. Throws SystemError when the limit cannot be
// read or set; then nothing changes.
Raise raiseToHardLimit();

// The limit this process had before raiseToHardLimit() first changed it; none while it never changed it.
std::optional<rlimit> inheritedLimit();

} // namespace mirvalo::DescriptorLimit
