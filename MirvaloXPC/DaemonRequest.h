#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "MirvaloProtocol/JSONValue.h"

namespace mirvalo {

// One call of a daemon operation: {"op", "args", "correlationId", "serviceId"}. `args` is
// always written, as {} when empty; the two optional members are left out when absent.
struct DaemonRequest {
    std::string op;
    JSONValue::Object args;
    std::optional<std::string> correlationId;
    std::optional<std::string> serviceId;

    DaemonRequest(std::string op, JSONValue::Object args, std::optional<std::string> correlationId = std::nullopt,
                  std::optional<std::string> serviceId = std::nullopt)
        : op(std::move(op)), args(std::move(args)), correlationId(std::move(correlationId)),
          serviceId(std::move(serviceId))
    {
    }

    // "op" (string) and "args" (object) are required; the optional members may be null,
    // which counts as absent; other members are ignored.
    static DaemonRequest decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;

    friend bool operator==(const DaemonRequest&, const DaemonRequest&) = default;
};

} // namespace mirvalo
