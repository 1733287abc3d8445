#pragma once

#include <filesystem>
#include <optional>

#include "MirvaloPlatform/ProcessEnvironment.h"

// The first vendor allowlist of a data root comes with the distribution: a seed file inside
// the application bundle, or a file named by $MIRVALO_VENDOR_SEED. The seed is copied byte for
// byte and never parsed here.
namespace mirvalo::VendorSeed {

// The allowlist under a data root, and the seed's place under an application's contents folder.
inline constexpr const char* allowlistPath = "vendor/allowlist.json";
inline constexpr const char* bundledSeedPath = "Resources/vendor/allowlist.json";

// $MIRVALO_VENDOR_SEED when the variable is present (relative to the current folder; the
// empty value names no file), and then the application's seed is never consulted; otherwise
// the seed of the bundle holding `executable`, or nothing without a program.
std::optional<std::filesystem::path> resolveSeedURL(const Environment& environment,
                                                    const std::optional<std::filesystem::path>& executable);

// The seed's place inside the application bundle that holds the program at `executable`
// (links resolved; the folder three levels up must end in ".app"), or nothing.
std::optional<std::filesystem::path> bundledSeedURL(const std::filesystem::path& executable);

// Copies the seed to "vendor/allowlist.json" under `root` when nothing is there yet and the
// seed exists; true when it copied. The copy goes to a temporary file in "vendor" first and
// is then linked into place, so the allowlist is never half-written and an allowlist that
// appeared meanwhile is never replaced (that case fails). Fails with SystemError.
bool seedIfAbsent(const std::filesystem::path& root, const std::filesystem::path& seed);

} // namespace mirvalo::VendorSeed
