#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mirvalo::HardwareIdentity {

// The file that names this machine.
inline constexpr const char* machineIdFile = "/etc/machine-id";

// The machine's identifier: the content of `file` without its line end, or nothing when the
// file is missing, unreadable or empty.
std::optional<std::string> machineId(const std::filesystem::path& file = machineIdFile);

} // namespace mirvalo::HardwareIdentity
