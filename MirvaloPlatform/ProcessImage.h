#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloPlatform/ProcessHandle.h"

namespace mirvalo::ProcessImage {

// The resolved path of the program that `process` runs (/proc/<pid>/exe), or nothing when it
// cannot be told. The path is trusted only because the handle confirms, after reading it,
// that its process still exists: the pid then cannot have passed to another process in
// between.
std::optional<std::filesystem::path> executablePath(const ProcessHandle& process);

// Replaces this process's program with `executable` (execve), handing it exactly `arguments` (the first one
// included) and exactly `environment`: no variable of the process reaches it otherwise, so a caller whose
// threads already run never changes its own environment to pass one on. Only the standard streams go across:
// every other descriptor is marked close-on-exec first. Returns only when the replacement failed, with its
// errno; the process then goes on as before (the marked descriptors stay open).
int replaceWith(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const Environment& environment);

} // namespace mirvalo::ProcessImage
