#pragma once

#include <filesystem>
#include <string>

#include "MirvaloPlatform/HardwareIdentity.h"
#include "MirvaloPlatform/ProcessEnvironment.h"

namespace mirvalo::DeviceFingerprint {

// The text that identifies this machine's hardware: $MIRVALO_FINGERPRINT when it is set (even
// empty), else the machine id, else "unknown-hardware". Never fails; nothing is cached.
std::string current();

// The same over a given environment and machine-id file.
std::string current(const Environment& environment,
    const std::filesystem::path& machineIdFile = HardwareIdentity::machineIdFile);

} // namespace mirvalo::DeviceFingerprint
