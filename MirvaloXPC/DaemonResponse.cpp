/*
 * Builds the daemon's success and failure answers and converts them to and from JSON.
 */
#include "MirvaloXPC/DaemonResponse.h"

#include <boost/json/value.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

DaemonResponse DaemonResponse::success(JSONValue result)
{
    DaemonResponse response;
    response.ok = true;
    response.result.emplace(std::move(result));
    return response;
}

DaemonResponse DaemonResponse::failure(DaemonWireError error)
{
    DaemonResponse response;
    // `ok` keeps its default of false, so only the error needs setting.
    response.error.emplace(std::move(error));
    return response;
}

DaemonResponse DaemonResponse::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    // The members are not checked against each other: {"ok":false} decodes to a response with no
    // error, so callers must test `error` before using it.
    return {reader.required<bool>("ok"), reader.optional<JSONValue>("result"),
            reader.optional<DaemonWireError>("error")};
}

boost::json::value DaemonResponse::toJSON() const
{
    boost::json::object object;
    putJSON(object, "ok", ok);
    putJSON(object, "result", result);
    putJSON(object, "error", error);
    return object;
}

} // namespace mirvalo
