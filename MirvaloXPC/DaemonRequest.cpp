/*
 * Converts a daemon request to and from its JSON object, with decode reading the same four members
 * that toJSON writes.
 */
#include "MirvaloXPC/DaemonRequest.h"

#include <boost/json/value.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

DaemonRequest DaemonRequest::decode(const boost::json::value& tree, const std::string& path)
{
    // The reader checks presence and type. An "args" of [] or null throws DecodingError; it is not
    // read as an empty object.
    const RecordReader reader(tree, path);
    return DaemonRequest(reader.required<std::string>("op"), reader.required<JSONValue::Object>("args"),
                         reader.optional<std::string>("correlationId"), reader.optional<std::string>("serviceId"));
}

boost::json::value DaemonRequest::toJSON() const
{
    boost::json::object object;
    putJSON(object, "op", op);
    putJSON(object, "args", args);
    putJSON(object, "correlationId", correlationId);
    putJSON(object, "serviceId", serviceId);
    return object;
}

} // namespace mirvalo
