#include "mirvalo_agentd/supervision/CrashReports.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

namespace mirvalo::CrashReports {

std::vector<std::string> recent(std::string_view matching, const std::filesystem::path& root)
{
    std::optional<std::filesystem::path> folder;
    if (const char* named = std::getenv("MIRVALO_CRASH_REPORTS_DIR")) folder = std::filesystem::path(named);
    return recent(matching, root, folder);
}

std::vector<std::string> recent(std::string_view matching, const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& reportsFolder)
{
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    if (!reportsFolder) return names;
    std::error_code error;
    fs::directory_iterator listing(*reportsFolder, error);
    if (error) return names;
    const auto cutoff = fs::file_time_type::clock::now() - recentWindow;
    const fs::path copies = root / "run" / "crash-reports";
    fs::create_directories(copies, error);
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) break;
        const fs::directory_entry& entry = *listing;
        const std::string name = entry.path().filename().string();
        if (name.find(matching) == std::string::npos) continue;
        std::error_code dateError;
        const fs::file_time_type modified = entry.last_write_time(dateError);
        if (dateError || modified <= cutoff) continue;
        std::error_code copyError;
        fs::copy_file(entry.path(), copies / name, fs::copy_options::skip_existing, copyError);
        names.push_back(name);
    }
    return names;
}

} // namespace mirvalo::CrashReports
