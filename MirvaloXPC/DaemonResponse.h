#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloXPC/DaemonWireError.h"

namespace mirvalo {

// The daemon's answer to one request: {"ok", "result", "error"}. A refused or failed
// operation is an answer too (ok false with an error); absent members are left out.
struct DaemonResponse {
    bool ok = false;
    std::optional<JSONValue> result;
    std::optional<DaemonWireError> error;

    // ok true with that result, no error.
    static DaemonResponse success(JSONValue result);
    // ok false with that error, no result.
    static DaemonResponse failure(DaemonWireError error);

    // "ok" (boolean) is required; "result" and "error" are optional, and null counts as
    // absent (a result that is the JSON null arrives as no result); other members are ignored.
    static DaemonResponse decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;

    friend bool operator==(const DaemonResponse&, const DaemonResponse&) = default;
};

} // namespace mirvalo
