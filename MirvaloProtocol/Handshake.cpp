/*
 * Turns the two handshake records into JSON trees and back, and decides whether two protocol
 * versions can work together. Each decode reads its members through one RecordReader, and the
 * matching toJSON writes the same keys. The text form of the version check parses both sides and
 * hands them to the SemVer form.
 */
#include "MirvaloProtocol/Handshake.h"

#include <boost/json.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

HelloRequest HelloRequest::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    // The braces evaluate left to right, so a tree lacking both required members is reported for
    // "clientId". The values fill the struct by position and must follow its field order.
    return {reader.required<std::string>("clientId"), reader.required<std::string>("protocolVersion"),
            reader.value<std::vector<std::string>>("capabilities", {}), reader.optional<std::string>("sessionId")};
}

boost::json::value HelloRequest::toJSON() const
{
    boost::json::object object;
    putJSON(object, "clientId", clientId);
    putJSON(object, "protocolVersion", protocolVersion);
    putJSON(object, "capabilities", capabilities);
    putJSON(object, "sessionId", sessionId);
    return object;
}

HelloResponse HelloResponse::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    return {reader.required<bool>("accepted"), reader.required<std::string>("protocolVersion"),
            reader.value<std::vector<std::string>>("capabilities", {}), reader.optional<std::string>("sessionId"),
            reader.optional<std::string>("reason")};
}

boost::json::value HelloResponse::toJSON() const
{
    boost::json::object object;
    putJSON(object, "accepted", accepted);
    putJSON(object, "protocolVersion", protocolVersion);
    putJSON(object, "capabilities", capabilities);
    putJSON(object, "sessionId", sessionId);
    putJSON(object, "reason", reason);
    return object;
}

bool ProtocolCompatibility::isCompatible(const SemVer& client, const SemVer& platform) noexcept
{
    return client.major == platform.major;
}

bool ProtocolCompatibility::isCompatible(std::string_view client, std::string_view platform)
{
    const std::optional<SemVer> clientVersion = SemVer::parse(client);
    const std::optional<SemVer> platformVersion = SemVer::parse(platform);
    // The && chain guards both dereferences. "1.4.0" against "1.1.0" gives true, "2.0.0" against
    // "1.1.0" false.
    return clientVersion && platformVersion && isCompatible(*clientVersion, *platformVersion);
}

} // namespace mirvalo
