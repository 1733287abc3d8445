/*
 * Converts the records a device sends to the control centre between structs and JSON, one decode
 * and toJSON pair per record. Each decode reads its fields by key through a RecordReader that
 * carries the path of the record, and each toJSON writes the same keys back. A key or its type
 * must therefore change in both methods together. A heartbeat nests the service reports and the
 * device metrics.
 */
#include "MirvaloProtocol/CCRecords.h"

#include <boost/json.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

// Anything but nacked yields "acked", so a further status would need a branch here and in
// statusFromText.
const char* CCAck::text(Status status) noexcept
{
    return status == Status::nacked ? "nacked" : "acked";
}

std::optional<CCAck::Status> CCAck::statusFromText(std::string_view text) noexcept
{
    if (text == "acked") return Status::acked;
    if (text == "nacked") return Status::nacked;
    return std::nullopt;
}

// Reads the status as plain text first, because its allowed words are checked here and not by the
// reader.
CCAck CCAck::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    CCAck ack;
    ack.cmdId = reader.required<std::string>("cmdId");
    const std::string status = reader.required<std::string>("status");
    const auto parsed = statusFromText(status);
    // The error carries the path of the status field and quotes the refused text, so "ACKED" is
    // reported as an unknown status instead of being taken as acked.
    if (!parsed) throw DecodingError(reader.pathOf("status"), "estado desconocido '" + status + "' (se espera acked o nacked)");
    ack.status = *parsed;
    // Result and error are both read whatever the status says; pairing them with acked or nacked
    // is left to the code that builds the record.
    ack.result = reader.optional<JSONValue>("result");
    ack.error = reader.optional<JSONRPCError>("error");
    ack.configEpoch = reader.optional<std::int64_t>("configEpoch");
    return ack;
}

boost::json::value CCAck::toJSON() const
{
    boost::json::object object;
    putJSON(object, "cmdId", cmdId);
    // Writes the word and not the enum's number, so that decode can read it back through
    // statusFromText.
    putJSON(object, "status", text(status));
    putJSON(object, "result", result);
    putJSON(object, "error", error);
    putJSON(object, "configEpoch", configEpoch);
    return object;
}

ServiceStatusReport ServiceStatusReport::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    ServiceStatusReport report;
    report.id = reader.required<std::string>("id");
    report.version = reader.required<std::string>("version");
    report.state = reader.required<ServiceState>("state");
    // The struct's default of 0 does not make this key optional: decode asks for it as required.
    report.recentRestarts = reader.required<std::int64_t>("recentRestarts");
    // Optional, so that a missing measurement stays distinct from a measured zero.
    report.cpuPercent = reader.optional<double>("cpuPercent");
    report.memoryMB = reader.optional<double>("memoryMB");
    return report;
}

boost::json::value ServiceStatusReport::toJSON() const
{
    boost::json::object object;
    putJSON(object, "id", id);
    putJSON(object, "version", version);
    putJSON(object, "state", state);
    putJSON(object, "recentRestarts", recentRestarts);
    putJSON(object, "cpuPercent", cpuPercent);
    putJSON(object, "memoryMB", memoryMB);
    return object;
}

DeviceMetrics DeviceMetrics::decode(const boost::json::value& tree, const std::string& path)
{
    // Fills the aggregate by position, which works while uptimeSeconds is its first member;
    // further metrics need their own initialisers in member order.
    return {RecordReader(tree, path).optional<std::int64_t>("uptimeSeconds")};
}

boost::json::value DeviceMetrics::toJSON() const
{
    boost::json::object object;
    putJSON(object, "uptimeSeconds", uptimeSeconds);
    return object;
}

// Session and metrics are the only optional parts; the other fields, the service list and the
// epoch map included, are read as required.
Heartbeat Heartbeat::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    Heartbeat heartbeat;
    heartbeat.deviceId = reader.required<std::string>("deviceId");
    heartbeat.sessionId = reader.optional<std::string>("sessionId");
    heartbeat.primary = reader.required<bool>("primary");
    heartbeat.platformVersion = reader.required<std::string>("platformVersion");
    heartbeat.ts = reader.required<Date>("ts");
    heartbeat.services = reader.required<std::vector<ServiceStatusReport>>("services");
    // Maps a text key to a 64-bit epoch number. Being a std::map, it is iterated in key order,
    // whatever order the entries were received in.
    heartbeat.configEpochs = reader.required<std::map<std::string, std::int64_t>>("configEpochs");
    heartbeat.metrics = reader.optional<DeviceMetrics>("metrics");
    return heartbeat;
}

boost::json::value Heartbeat::toJSON() const
{
    boost::json::object object;
    putJSON(object, "deviceId", deviceId);
    putJSON(object, "sessionId", sessionId);
    putJSON(object, "primary", primary);
    putJSON(object, "platformVersion", platformVersion);
    putJSON(object, "ts", ts);
    putJSON(object, "services", services);
    putJSON(object, "configEpochs", configEpochs);
    putJSON(object, "metrics", metrics);
    return object;
}

CCEvent CCEvent::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    CCEvent event;
    event.eventId = reader.required<std::string>("eventId");
    event.deviceId = reader.required<std::string>("deviceId");
    event.ts = reader.required<Date>("ts");
    // Kept as free text with no check against the known event names, unlike the status of an
    // answer, so an event of a new type still decodes.
    event.type = reader.required<std::string>("type");
    // The payload stays a generic JSON value, since nothing here interprets it according to the
    // event type.
    event.payload = reader.optional<JSONValue>("payload");
    return event;
}

boost::json::value CCEvent::toJSON() const
{
    boost::json::object object;
    putJSON(object, "eventId", eventId);
    putJSON(object, "deviceId", deviceId);
    putJSON(object, "ts", ts);
    putJSON(object, "type", type);
    putJSON(object, "payload", payload);
    return object;
}

} // namespace mirvalo
