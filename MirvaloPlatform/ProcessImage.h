#pragma once

#include <filesystem>
#include <optional>

#include "MirvaloPlatform/ProcessHandle.h"

namespace mirvalo::ProcessImage {

// The resolved path of the program that `process` runs (/proc/<pid>/exe), or nothing when it
// cannot be told. The path is trusted only because the handle confirms, after reading it,
// that its process still exists: the pid then cannot have passed to another process in
// between.
std::optional<std::filesystem::path> executablePath(const ProcessHandle& process);

} // namespace mirvalo::ProcessImage
