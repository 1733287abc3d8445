#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvalo::CrashReports {

// How old a crash report may be to count as recent.
inline constexpr std::chrono::seconds recentWindow{300};

// Copies the system's crash reports of the last 300 s whose file names contain `matching`
// (case-sensitive) into "run/crash-reports" under `root`, each under its own name (an existing
// copy is kept), and gives their file names in the listing's order. Only regular files count: a
// report is opened without following a link, and a link, folder or pipe under a report's name is
// left out. The reports are read from
// the folder named by MIRVALO_CRASH_REPORTS_DIR; without it, or when that folder cannot be
// listed, the list is empty. Never fails.
std::vector<std::string> recent(std::string_view matching, const std::filesystem::path& root);

// The same, reading the reports from `reportsFolder` (none: the list is empty).
std::vector<std::string> recent(std::string_view matching, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& reportsFolder);

// Copies the regular files of "run/crash-reports" under `root` into `destination` (made when
// missing), each under its own name; links, folders and anything else are left out and no link
// is followed, on either side. Never fails: what cannot be copied is left out.
void copyKept(const std::filesystem::path& root, const std::filesystem::path& destination);

} // namespace mirvalo::CrashReports
