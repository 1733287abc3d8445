#pragma once

// The bus handshake: the "service.hello" request's params and its answer, the capability
// names exchanged in them, the platform's protocol version and the compatibility rule.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "MirvaloProtocol/SemVer.h"

namespace mirvalo {

// The params of "service.hello".
struct HelloRequest {
    std::string clientId;
    std::string protocolVersion; // a semantic-version text
    std::vector<std::string> capabilities; // capability names asked for
    std::optional<std::string> sessionId;

    // "clientId" and "protocolVersion" are required; missing or null "capabilities" give the
    // empty list.
    static HelloRequest decode(const boost::json::value& tree, const std::string& path = {});
    // "capabilities" is always written, an empty list as [].
    boost::json::value toJSON() const;

    friend bool operator==(const HelloRequest&, const HelloRequest&) = default;
};

// The result of "service.hello". A refusal is an ordinary answer with `accepted` false and a
// `reason`; an acceptance echoes the hello's `sessionId`.
struct HelloResponse {
    bool accepted = false;
    std::string protocolVersion; // the platform's
    std::vector<std::string> capabilities; // what the server announces, whatever was asked
    std::optional<std::string> sessionId;
    std::optional<std::string> reason;

    static HelloResponse decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;

    friend bool operator==(const HelloResponse&, const HelloResponse&) = default;
};

namespace CapabilityName {
// Reserved: no component announces or tests the next three.
inline constexpr std::string_view events = "events";
inline constexpr std::string_view store = "store";
inline constexpr std::string_view largePayloads = "large-payloads";
// Announced by the agent's bus server in every handshake answer.
inline constexpr std::string_view traces = "traces";
// Asked for by the tray application; user-interface pushes go only to clients that asked.
inline constexpr std::string_view uiPush = "ui-push";
} // namespace CapabilityName

namespace MirvaloProtocolInfo {
// The platform's protocol version, also reported as the platform's version.
inline constexpr std::string_view protocolVersion = "1.1.0";
} // namespace MirvaloProtocolInfo

namespace ProtocolCompatibility {
// Compatible exactly when the major numbers are equal; minor, patch and prerelease do not count.
bool isCompatible(const SemVer& client, const SemVer& platform) noexcept;
// The same rule over texts: a text that is not a semantic version is never compatible.
bool isCompatible(std::string_view client, std::string_view platform);
} // namespace ProtocolCompatibility

} // namespace mirvalo
