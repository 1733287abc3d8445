#pragma once

// The envelope of every message on the control-centre WebSocket: {"type": kind, "data": payload}.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "MirvaloProtocol/CCCommand.h"
#include "MirvaloProtocol/CCRecords.h"

namespace mirvalo {

// A point of the device's audit hash chain reported to the control centre.
struct AuditAnchorReport {
    std::string deviceId;
    std::int64_t sequence = 0;
    std::string head;
    Date ts;

    static AuditAnchorReport decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const AuditAnchorReport&, const AuditAnchorReport&) = default;
};

class WireMessage {
public:
    enum class Kind { heartbeat, event, ack, command, eventAck, auditAnchor };

    // The acknowledgement of an event by the control centre: {"eventId": …}.
    struct EventAck {
        std::string eventId;
        friend bool operator==(const EventAck&, const EventAck&) = default;
    };

    // The alternatives follow `Kind`.
    using Payload = std::variant<Heartbeat, CCEvent, CCAck, CCCommand, EventAck, AuditAnchorReport>;

    WireMessage(Heartbeat heartbeat) : payload_(std::move(heartbeat)) {}
    WireMessage(CCEvent event) : payload_(std::move(event)) {}
    WireMessage(CCAck ack) : payload_(std::move(ack)) {}
    WireMessage(CCCommand command) : payload_(std::move(command)) {}
    WireMessage(EventAck eventAck) : payload_(std::move(eventAck)) {}
    WireMessage(AuditAnchorReport report) : payload_(std::move(report)) {}
    static WireMessage eventAck(std::string eventId) { return EventAck{std::move(eventId)}; }

    Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    const Payload& payload() const noexcept { return payload_; }
    template <typename T>
    const T* as() const noexcept { return std::get_if<T>(&payload_); }

    // "heartbeat", "event", "ack", "command", "event-ack", "audit-anchor"; the match is exact.
    static const char* text(Kind kind) noexcept;
    static std::optional<Kind> kindFromText(std::string_view text) noexcept;

    // The message as the JSON text of one WebSocket text message. Throws EncodingError for a
    // number in the payload that is not finite.
    std::string encodedString() const;
    boost::json::value toJSON() const;

    // Decodes one received text. Throws DecodingError: for text that is not JSON, a top level
    // that is not an object, an unknown "type", a missing or null "data", or "data" that is
    // not the record of its kind. Members besides "type" and "data" are ignored.
    static WireMessage decode(std::string_view text);
    template <std::same_as<boost::json::value> Tree>
    static WireMessage decode(const Tree& tree, const std::string& path = {})
    {
        return decodeTree(tree, path);
    }

    friend bool operator==(const WireMessage&, const WireMessage&) = default;

private:
    static WireMessage decodeTree(const boost::json::value& tree, const std::string& path);

    Payload payload_;
};

} // namespace mirvalo
