#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace mirvalo {

class Logger;

// The allowlist of the code-signing Team IDs: "vendor/teams.json" under a data root. No
// program of the system writes it; it is put in place from outside, and without it the
// code-signature gate is not provisioned.
struct TeamTrust {
    // The file's name inside the vendor folder.
    static constexpr const char* teamsFile = "teams.json";

    std::int64_t revision = 0;         // kept, never interpreted
    std::vector<std::string> teamIds;  // compared exactly, letter case included

    // {"revision": <integer>, "teamIds": [<string>, ...]}: both required, others ignored.
    // Fails with DecodingError.
    static TeamTrust decode(const boost::json::value& tree, const std::string& path = {});

    // The allowlist under `root`. Nothing, and no log line, when the file cannot be read (the
    // gate is not provisioned). A file that does not decode gives revision 0 and no Team ID
    // (a provisioned gate that admits nothing), after a critical line on `logger`. Never fails.
    static std::optional<TeamTrust> loadIfProvisioned(const std::filesystem::path& root, const Logger& logger);

    friend bool operator==(const TeamTrust&, const TeamTrust&) = default;
};

} // namespace mirvalo
