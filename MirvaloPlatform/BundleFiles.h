#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "MirvaloProtocol/ServiceManifest.h"

// The files of a service bundle as the agent reads them, shared by everything that must judge
// a bundle the way the agent does.
namespace mirvalo::BundleFiles {

inline constexpr const char* manifestFileName = "manifest.json";

// The bundle's "manifest.json" decoded, or the text of why it could not be read or decoded (a
// decoding failure names the place in the document). Opened without waiting, so that a pipe or
// a device in its place cannot hold up the caller; anything but a regular file is refused.
std::variant<ServiceManifest, std::string> readManifest(const std::filesystem::path& bundle);

// A regular file (links followed) that the current user may run. False for a missing file.
bool isExecutableFile(const std::filesystem::path& path);

} // namespace mirvalo::BundleFiles
