/*
 * Converts between typed messages and their JSON envelope. Decoding reads "type", maps it to a
 * Kind and lets that choose the record that "data" is decoded as; encoding takes the kind from the
 * active variant alternative and writes both members. The order of Kind, of the Payload
 * alternatives and of the text table must agree, since indexes are cast between them.
 */
#include "MirvaloProtocol/WireMessage.h"

#include <array>

#include <boost/json.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

namespace {

// Indexed by Kind: eventAck is 4 and gives "event-ack". Moving an entry alone would label messages
// with another kind's name.
constexpr std::array<const char*, 6> kindTexts = {"heartbeat", "event", "ack", "command", "event-ack", "audit-anchor"};

template <typename Record>
WireMessage decodeData(const RecordReader& reader)
{
    // The return converts the record through the matching implicit WireMessage constructor.
    return reader.required<Record>("data");
}

} // namespace

AuditAnchorReport AuditAnchorReport::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    return {reader.required<std::string>("deviceId"), reader.required<std::int64_t>("sequence"),
            reader.required<std::string>("head"), reader.required<Date>("ts")};
}

boost::json::value AuditAnchorReport::toJSON() const
{
    boost::json::object object;
    putJSON(object, "deviceId", deviceId);
    putJSON(object, "sequence", sequence);
    putJSON(object, "head", head);
    putJSON(object, "ts", ts);
    return object;
}

const char* WireMessage::text(Kind kind) noexcept
{
    return kindTexts[static_cast<std::size_t>(kind)];
}

std::optional<WireMessage::Kind> WireMessage::kindFromText(std::string_view text) noexcept
{
    for (std::size_t i = 0; i < kindTexts.size(); ++i)
        if (text == kindTexts[i]) return static_cast<Kind>(i);
    return std::nullopt;
}

boost::json::value WireMessage::toJSON() const
{
    boost::json::object object;
    putJSON(object, "type", text(kind()));
    std::visit(
        [&](const auto& payload) {
            // EventAck has no toJSON, so its object is built by hand, giving {"type": "event-ack",
            // "data": {"eventId": "e1"}} for the id e1.
            if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, EventAck>) {
                boost::json::object data;
                putJSON(data, "eventId", payload.eventId);
                object.emplace("data", std::move(data));
            } else {
                putJSON(object, "data", payload);
            }
        },
        payload_);
    return object;
}

std::string WireMessage::encodedString() const
{
    return MirvaloJSON::encode(toJSON());
}

WireMessage WireMessage::decode(std::string_view text)
{
    return decodeTree(MirvaloJSON::parse(text), {});
}

WireMessage WireMessage::decodeTree(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    const std::string type = reader.required<std::string>("type");
    const auto kind = kindFromText(type);
    if (!kind) throw DecodingError(reader.pathOf("type"), "tipo de mensaje desconocido '" + type + "'");
    switch (*kind) {
    case Kind::heartbeat: return decodeData<Heartbeat>(reader);
    case Kind::event: return decodeData<CCEvent>(reader);
    case Kind::ack: return decodeData<CCAck>(reader);
    case Kind::command: return decodeData<CCCommand>(reader);
    // Mirrors the special case in toJSON: the id is read straight from the "data" object.
    case Kind::eventAck: return eventAck(reader.object("data").required<std::string>("eventId"));
    case Kind::auditAnchor: return decodeData<AuditAnchorReport>(reader);
    }
    // The cases above cover each Kind that kindFromText can return; this keeps the function from
    // ending without a value.
    throw DecodingError(reader.pathOf("type"), "tipo de mensaje desconocido '" + type + "'");
}

} // namespace mirvalo
