/*
 * Reads the provisioned list of team IDs in two steps, file then JSON, and keeps their failures
 * apart: a file that cannot be read yields no value, while one that cannot be decoded yields a
 * value with an empty list.
 */
#include "MirvaloCodeSign/TeamTrust.h"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/Logger.h"

namespace mirvalo {

TeamTrust TeamTrust::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    TeamTrust trust;
    trust.revision = reader.required<std::int64_t>("revision");
    trust.teamIds = reader.required<std::vector<std::string>>("teamIds");
    return trust;
}

std::optional<TeamTrust> TeamTrust::loadIfProvisioned(const std::filesystem::path& root, const Logger& logger)
{
    std::string text;
    try {
        text = readWholeFile(root / "vendor" / teamsFile);
    } catch (const SystemError&) {
        return std::nullopt;
    }
    try {
        // An empty file is readable but is not JSON, so it ends in the handler below and not in
        // nullopt.
        return decode(MirvaloJSON::parse(text));
    } catch (const DecodingError& error) {
        logger.critical(fmt::format("vendor/teams.json ilegible: {} — gate del SO sin raíz", error.describeWithPath()));
        return TeamTrust{};
    }
}

} // namespace mirvalo
