#pragma once

// The records the device sends to the control centre, and keeps in its outbox: the answer to
// a command, the periodic heartbeat with one report per service, and device events.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/ServiceState.h"

namespace mirvalo {

// The device's answer to one command.
struct CCAck {
    enum class Status { acked, nacked };

    std::string cmdId;
    Status status = Status::acked;
    std::optional<JSONValue> result;       // set on `acked` answers
    std::optional<JSONRPCError> error;     // set on `nacked` answers
    std::optional<std::int64_t> configEpoch;

    // "acked" or "nacked"; any other text, letter case included, gives nothing.
    static const char* text(Status status) noexcept;
    static std::optional<Status> statusFromText(std::string_view text) noexcept;

    static CCAck decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const CCAck&, const CCAck&) = default;
};

// One service inside a heartbeat.
struct ServiceStatusReport {
    std::string id;
    std::string version;
    ServiceState state = ServiceState::discovered;
    std::int64_t recentRestarts = 0;
    std::optional<double> cpuPercent;
    std::optional<double> memoryMB;

    static ServiceStatusReport decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const ServiceStatusReport&, const ServiceStatusReport&) = default;
};

struct DeviceMetrics {
    std::optional<std::int64_t> uptimeSeconds;

    static DeviceMetrics decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const DeviceMetrics&, const DeviceMetrics&) = default;
};

// The device's periodic report.
struct Heartbeat {
    std::string deviceId;
    std::optional<std::string> sessionId;
    bool primary = false;
    std::string platformVersion;
    Date ts;
    std::vector<ServiceStatusReport> services;          // required, may be empty
    std::map<std::string, std::int64_t> configEpochs;   // required, may be empty
    std::optional<DeviceMetrics> metrics;

    static Heartbeat decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// One event the device reports. `type` is any text: a `CCEventType` name or another one.
struct CCEvent {
    std::string eventId;
    std::string deviceId;
    Date ts;
    std::string type;
    std::optional<JSONValue> payload;

    static CCEvent decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const CCEvent&, const CCEvent&) = default;
};

// The event type names the device raises.
namespace CCEventType {
inline constexpr std::string_view serviceCrashed = "service.crashed";
inline constexpr std::string_view serviceFailed = "service.failed";
inline constexpr std::string_view updateRolledBack = "update.rolledback";
inline constexpr std::string_view updateApplied = "update.applied";
inline constexpr std::string_view configNacked = "config.nacked";
inline constexpr std::string_view quarantined = "service.quarantined";
inline constexpr std::string_view integrityViolation = "integrity.violation";
} // namespace CCEventType

} // namespace mirvalo
