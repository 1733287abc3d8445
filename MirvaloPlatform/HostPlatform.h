#pragma once

namespace mirvalo::HostPlatform {

// The key under which a manifest names the executable for this host.
inline constexpr const char* executableKey = "linux-x86_64";
// The operating-system word reported to the control centre.
inline constexpr const char* osName = "linux";

} // namespace mirvalo::HostPlatform
