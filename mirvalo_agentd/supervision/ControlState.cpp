/*
 * Turns the kill switches into JSON text and back; a failure while reading or parsing becomes an
 * empty optional instead of an exception.
 */
#include "mirvalo_agentd/supervision/ControlState.h"

#include <vector>

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo {

std::optional<ControlState> ControlState::read(const std::filesystem::path& file)
{
    try {
        const boost::json::value tree = MirvaloJSON::parse(readWholeFile(file));
        const RecordReader reader(tree);
        // Both members are required: {"quarantined": []} alone gives nothing, not a state with
        // platformDisabled false.
        std::vector<std::string> ids = reader.required<std::vector<std::string>>("quarantined");
        const bool disabled = reader.required<bool>("platformDisabled");
        // The set drops repeated ids: ["b", "a", "b"] becomes {a, b}.
        return ControlState{std::set<std::string>(ids.begin(), ids.end()), disabled};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string ControlState::encode() const
{
    JSONValue::Array ids;
    // The set iterates in sorted order, so equal states give equal text.
    for (const std::string& id : quarantined) ids.emplace_back(id);
    JSONValue::Object state;
    state.emplace("quarantined", std::move(ids));
    state.emplace("platformDisabled", platformDisabled);
    return MirvaloJSON::encode(JSONValue(std::move(state)));
}

} // namespace mirvalo
