#pragma once

// The manifest of a service bundle ("manifest.json") and its parts, with their JSON form:
// the keys a manifest must have, the defaults that decoding gives every absent key, and how
// each record is written back. Decoding accepts any well-formed content of the right JSON
// types; whether that content is usable is for `ServiceManifest::validate()` to say.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/ManifestValidation.h"
#include "MirvaloProtocol/SchemaNode.h"

namespace mirvalo {

// Where a service runs; the agent refuses `machine`.
enum class ServiceScope { user, machine };
// "user", "machine".
std::string_view rawValue(ServiceScope scope) noexcept;
// Only the exact texts; anything else (other capitalisations too) gives nothing.
std::optional<ServiceScope> serviceScopeFromRawValue(std::string_view text) noexcept;

// One service this one needs.
struct ServiceDependency {
    std::string service{}; // the needed service's id
    std::string version{}; // a version constraint text its version must satisfy
    bool optional = false; // true: this service can run without it

    static ServiceDependency decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const ServiceDependency&, const ServiceDependency&) = default;
};

// The privileged daemon's operations the service may ask for.
struct Privileges {
    std::vector<std::string> privilegedOps{};

    static Privileges decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const Privileges&, const Privileges&) = default;
};

// How the service is brought up.
struct Activation {
    enum class Mode { always, onDemand };

    Mode mode = Mode::always;
    std::optional<std::int64_t> idleStopMinutes{}; // for an on-demand service

    static Activation decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const Activation&, const Activation&) = default;
};
// "always", "on-demand".
std::string_view rawValue(Activation::Mode mode) noexcept;
std::optional<Activation::Mode> activationModeFromRawValue(std::string_view text) noexcept;

// Declared resource ceilings.
struct ResourceBudget {
    std::optional<std::int64_t> memoryMaxMB{};
    std::optional<std::int64_t> cpuPercentMax{};

    static ResourceBudget decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const ResourceBudget&, const ResourceBudget&) = default;
};

// Declared energy behaviour; "deferrable" is required.
struct EnergyPolicy {
    bool deferrable = false;

    static EnergyPolicy decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const EnergyPolicy&, const EnergyPolicy&) = default;
};

// An earlier version range whose configuration this version's migration hook converts.
struct ConfigMigration {
    std::string from{}; // a version constraint text

    static ConfigMigration decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const ConfigMigration&, const ConfigMigration&) = default;
};

// One tool a service offers; the same form serves a tool registered at run time.
struct ToolDescriptor {
    std::string name{}; // within the service; callers use "<serviceId>/<name>"
    std::string description{};
    SchemaNode inputSchema{}; // what call arguments are checked against

    static ToolDescriptor decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

// The event names the service emits and listens to.
struct EventsDeclaration {
    std::vector<std::string> publishes{};
    std::vector<std::string> subscribes{};

    static EventsDeclaration decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const EventsDeclaration&, const EventsDeclaration&) = default;
};

// One entry of a service's tray section. In JSON an object whose "type" names the case.
struct TrayItem {
    // A status line showing the live value the service publishes under `bind`.
    struct Status {
        std::string bind;
        friend bool operator==(const Status&, const Status&) = default;
    };
    // A button calling `tool` with `args`; a tool name without "/" is one of the service's own.
    struct Action {
        std::string title;
        std::string tool;
        std::optional<JSONValue> args;
        friend bool operator==(const Action&, const Action&) = default;
    };
    // A button opening the service's configuration panel `panel`.
    struct Panel {
        std::string title;
        std::string panel;
        friend bool operator==(const Panel&, const Panel&) = default;
    };

    std::variant<Status, Action, Panel> value;

    static TrayItem status(std::string bind) { return {Status{std::move(bind)}}; }
    static TrayItem action(std::string title, std::string tool, std::optional<JSONValue> args = std::nullopt)
    {
        return {Action{std::move(title), std::move(tool), std::move(args)}};
    }
    static TrayItem panel(std::string title, std::string panel) { return {Panel{std::move(title), std::move(panel)}}; }

    // Fails at the item's "type" with "Tipo de tray item desconocido: <type>" for a type that
    // is none of "status", "action" and "panel".
    static TrayItem decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

// The service's section of the tray menu.
struct TrayContribution {
    std::vector<TrayItem> section{}; // in display order
    bool ownTrayIcon = false;

    static TrayContribution decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const TrayContribution&, const TrayContribution&) = default;
};

// How the supervisor restarts the service after failures. Each missing key of a partial
// "restartPolicy" object takes its own default.
struct RestartPolicy {
    enum class Mode { always, onFailure, never };

    Mode mode = Mode::always;
    std::vector<std::int64_t> backoffSeconds = {1, 5, 30, 120}; // waits before successive restarts
    std::int64_t maxFailures = 5; // failures within `window` that leave the service failed
    std::int64_t window = 600;    // seconds over which failures are counted

    static RestartPolicy decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const RestartPolicy&, const RestartPolicy&) = default;
};
// "always", "on-failure", "never".
std::string_view rawValue(RestartPolicy::Mode mode) noexcept;
std::optional<RestartPolicy::Mode> restartModeFromRawValue(std::string_view text) noexcept;

// The content of a bundle's "manifest.json". "id", "version", "displayName" and
// "executables" are required; every other key takes its default when absent or null.
struct ServiceManifest {
    std::string id{};      // reverse-DNS; the bus client id, configuration subject and tool owner
    std::string version{}; // a semantic version text
    std::string displayName{};
    ServiceScope scope = ServiceScope::user;
    std::map<std::string, std::string> executables{}; // platform key "<os>-<arch>" -> path in the bundle
    std::string platformApi = "1.x"; // a version constraint text
    std::vector<ServiceDependency> dependencies{};
    Privileges privileges{};
    std::map<std::string, std::vector<std::string>> permissions{}; // per platform key ("darwin")
    Activation activation{};
    std::vector<std::string> schedule{}; // "daily@HH:MM" entries
    std::optional<ResourceBudget> resources{};
    std::optional<EnergyPolicy> energy{};
    std::optional<SchemaNode> configSchema{};
    std::vector<ConfigMigration> migrations{};
    std::vector<ToolDescriptor> tools{};
    std::vector<std::string> toolAccess{}; // "<serviceId>/<tool>" or "<serviceId>/*"
    EventsDeclaration events{};
    std::optional<TrayContribution> tray{};
    RestartPolicy restartPolicy{};

    // Reads the keys in field order; the first failure ends decoding with a DecodingError
    // whose path leads to the offending value.
    static ServiceManifest decode(const boost::json::value& tree, const std::string& path = {});
    // Every field, except the absent optionals.
    boost::json::value toJSON() const;

    // The platform's rules, every finding in rule order; empty when the manifest is
    // acceptable. Never fails.
    std::vector<ManifestValidationError> validate() const;

    friend bool operator==(const ServiceManifest&, const ServiceManifest&) = default;
};

} // namespace mirvalo
