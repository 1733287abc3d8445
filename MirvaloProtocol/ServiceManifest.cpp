/*
 * Turns a parsed JSON tree into a service manifest and back, with one decode and toJSON pair per
 * record. Each decode wraps its tree in a RecordReader together with the path so far, so that a
 * failure deep in a nested record can name its place. Each toJSON fills an object under the same
 * keys that its decode reads, so a key or an enumeration text has to change on both sides
 * together. Nothing here judges whether the values make sense: version and constraint texts stay
 * plain strings.
 */
#include "MirvaloProtocol/ServiceManifest.h"

#include <boost/json.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

// ---- Enumerations ------------------------------------------------------------------------

std::string_view rawValue(ServiceScope scope) noexcept
{
    // Every value other than machine comes out as "user", so a further scope would be written as
    // "user" without a compile error until this line knows it.
    return scope == ServiceScope::machine ? "machine" : "user";
}

std::optional<ServiceScope> serviceScopeFromRawValue(std::string_view text) noexcept
{
    if (text == "user") return ServiceScope::user;
    if (text == "machine") return ServiceScope::machine;
    return std::nullopt;
}

std::string_view rawValue(Activation::Mode mode) noexcept
{
    return mode == Activation::Mode::onDemand ? "on-demand" : "always";
}

std::optional<Activation::Mode> activationModeFromRawValue(std::string_view text) noexcept
{
    if (text == "always") return Activation::Mode::always;
    if (text == "on-demand") return Activation::Mode::onDemand;
    return std::nullopt;
}

std::string_view rawValue(RestartPolicy::Mode mode) noexcept
{
    switch (mode) {
    case RestartPolicy::Mode::always: return "always";
    case RestartPolicy::Mode::onFailure: return "on-failure";
    case RestartPolicy::Mode::never: return "never";
    }
    // Reached only by a value outside the three enumerators; the empty text it gives is one that
    // restartModeFromRawValue refuses.
    return {};
}

std::optional<RestartPolicy::Mode> restartModeFromRawValue(std::string_view text) noexcept
{
    if (text == "always") return RestartPolicy::Mode::always;
    if (text == "on-failure") return RestartPolicy::Mode::onFailure;
    if (text == "never") return RestartPolicy::Mode::never;
    return std::nullopt;
}

namespace {

// The enumeration under `key`, or `defaultValue` when the key is absent or null.
template <typename Enumeration>
Enumeration readEnumeration(const RecordReader& reader, std::string_view key, Enumeration defaultValue,
                            std::optional<Enumeration> (*fromText)(std::string_view) noexcept, const char* expected)
{
    const std::optional<std::string> text = reader.optional<std::string>(key);
    if (!text) return defaultValue;
    // A text that is present but unknown does not fall back to the default: with "mode": "Always"
    // the lookup gives nothing, and the throw below reports the path of "mode".
    if (const auto value = fromText(*text)) return *value;
    throw DecodingError(reader.pathOf(key), "valor desconocido '" + *text + "' (se espera " + expected + ")");
}

// The enumeration's type picks the rawValue overload, so an enumeration needs its own overload in
// this namespace to be written this way. A key the object already has gets the new text.
template <typename Enumeration>
void putRawValue(boost::json::object& object, std::string_view key, Enumeration value)
{
    object.insert_or_assign(key, boost::json::string_view(rawValue(value)));
}

} // namespace

// ---- Component records -------------------------------------------------------------------

ServiceDependency ServiceDependency::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    ServiceDependency dependency;
    dependency.service = reader.required<std::string>("service");
    dependency.version = reader.required<std::string>("version");
    dependency.optional = reader.value<bool>("optional", false);
    return dependency;
}

boost::json::value ServiceDependency::toJSON() const
{
    boost::json::object object;
    putJSON(object, "service", service);
    putJSON(object, "version", version);
    putJSON(object, "optional", optional);
    return object;
}

Privileges Privileges::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    return {reader.value<std::vector<std::string>>("privilegedOps", {})};
}

boost::json::value Privileges::toJSON() const
{
    boost::json::object object;
    putJSON(object, "privilegedOps", privilegedOps);
    return object;
}

Activation Activation::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    Activation activation;
    // The last argument is only the wording of the error. It is not derived from
    // activationModeFromRawValue, so a new mode has to be added to both.
    activation.mode = readEnumeration(reader, "mode", Mode::always, &activationModeFromRawValue, "always u on-demand");
    activation.idleStopMinutes = reader.optional<std::int64_t>("idleStopMinutes");
    return activation;
}

boost::json::value Activation::toJSON() const
{
    boost::json::object object;
    putRawValue(object, "mode", mode);
    putJSON(object, "idleStopMinutes", idleStopMinutes);
    return object;
}

ResourceBudget ResourceBudget::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    // Filled by position: both fields have the same type, so swapping the two reads, or the fields
    // in the header, would compile and exchange the limits. The braces also fix the order of
    // evaluation, so a bad "memoryMaxMB" is reported before a bad "cpuPercentMax".
    return {reader.optional<std::int64_t>("memoryMaxMB"), reader.optional<std::int64_t>("cpuPercentMax")};
}

boost::json::value ResourceBudget::toJSON() const
{
    boost::json::object object;
    putJSON(object, "memoryMaxMB", memoryMaxMB);
    putJSON(object, "cpuPercentMax", cpuPercentMax);
    return object;
}

EnergyPolicy EnergyPolicy::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    // With no default here, an "energy" object without this key fails to decode, while a manifest
    // with no "energy" at all is accepted.
    return {reader.required<bool>("deferrable")};
}

boost::json::value EnergyPolicy::toJSON() const
{
    boost::json::object object;
    putJSON(object, "deferrable", deferrable);
    return object;
}

ConfigMigration ConfigMigration::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    return {reader.required<std::string>("from")};
}

boost::json::value ConfigMigration::toJSON() const
{
    boost::json::object object;
    putJSON(object, "from", from);
    return object;
}

ToolDescriptor ToolDescriptor::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    ToolDescriptor tool;
    tool.name = reader.required<std::string>("name");
    tool.description = reader.required<std::string>("description");
    tool.inputSchema = reader.required<SchemaNode>("inputSchema");
    return tool;
}

boost::json::value ToolDescriptor::toJSON() const
{
    boost::json::object object;
    putJSON(object, "name", name);
    putJSON(object, "description", description);
    putJSON(object, "inputSchema", inputSchema);
    return object;
}

EventsDeclaration EventsDeclaration::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    // By position again: publishes first, subscribes second, in the order of the fields.
    return {reader.value<std::vector<std::string>>("publishes", {}),
            reader.value<std::vector<std::string>>("subscribes", {})};
}

boost::json::value EventsDeclaration::toJSON() const
{
    boost::json::object object;
    putJSON(object, "publishes", publishes);
    putJSON(object, "subscribes", subscribes);
    return object;
}

TrayItem TrayItem::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    // The type is read first because it decides which other keys are required. Keys that belong to
    // another case are not asked for, so nothing of them reaches the result.
    const std::string type = reader.required<std::string>("type");
    if (type == "status") return status(reader.required<std::string>("bind"));
    if (type == "action") {
        // Title and tool go into locals because the order in which function arguments are
        // evaluated is unspecified. With both missing, the error is then about "title" on every
        // compiler, and "args" is looked at last.
        std::string title = reader.required<std::string>("title");
        std::string tool = reader.required<std::string>("tool");
        return action(std::move(title), std::move(tool), reader.optional<JSONValue>("args"));
    }
    if (type == "panel") {
        // The title is read ahead for the same reason; the panel is the one read left, so it can
        // stay inside the call.
        std::string title = reader.required<std::string>("title");
        return panel(std::move(title), reader.required<std::string>("panel"));
    }
    throw DecodingError(reader.pathOf("type"), "Tipo de tray item desconocido: " + type);
}

boost::json::value TrayItem::toJSON() const
{
    boost::json::object object;
    // The alternative held by the variant decides the "type" text, and each branch writes just the
    // keys that decode reads for that type, so the two chains must stay in step. A new alternative
    // without a branch would come out as an empty object, which decode refuses for its missing
    // "type".
    if (const auto* item = std::get_if<Status>(&value)) {
        putJSON(object, "type", "status");
        putJSON(object, "bind", item->bind);
    } else if (const auto* item = std::get_if<Action>(&value)) {
        putJSON(object, "type", "action");
        putJSON(object, "title", item->title);
        putJSON(object, "tool", item->tool);
        putJSON(object, "args", item->args);
    } else if (const auto* item = std::get_if<Panel>(&value)) {
        putJSON(object, "type", "panel");
        putJSON(object, "title", item->title);
        putJSON(object, "panel", item->panel);
    }
    return object;
}

TrayContribution TrayContribution::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    TrayContribution contribution;
    contribution.section = reader.value<std::vector<TrayItem>>("section", {});
    contribution.ownTrayIcon = reader.value<bool>("ownTrayIcon", false);
    return contribution;
}

boost::json::value TrayContribution::toJSON() const
{
    boost::json::object object;
    putJSON(object, "section", section);
    putJSON(object, "ownTrayIcon", ownTrayIcon);
    return object;
}

RestartPolicy RestartPolicy::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    RestartPolicy policy;
    // The defaults come from the freshly built policy, so the initialisers in the header are their
    // single source. An object holding just "maxFailures": 3 gives mode always, waits of 1, 5, 30
    // and 120, a limit of 3 failures and a window of 600.
    policy.mode = readEnumeration(reader, "mode", policy.mode, &restartModeFromRawValue, "always, on-failure o never");
    // A given list replaces the default one as a whole: [10] leaves a single wait, not 10 followed
    // by 5, 30 and 120.
    policy.backoffSeconds = reader.value<std::vector<std::int64_t>>("backoffSeconds", policy.backoffSeconds);
    policy.maxFailures = reader.value<std::int64_t>("maxFailures", policy.maxFailures);
    policy.window = reader.value<std::int64_t>("window", policy.window);
    return policy;
}

boost::json::value RestartPolicy::toJSON() const
{
    boost::json::object object;
    putRawValue(object, "mode", mode);
    putJSON(object, "backoffSeconds", backoffSeconds);
    putJSON(object, "maxFailures", maxFailures);
    putJSON(object, "window", window);
    return object;
}

// ---- The manifest ------------------------------------------------------------------------

ServiceManifest ServiceManifest::decode(const boost::json::value& tree, const std::string& path)
{
    const RecordReader reader(tree, path);
    ServiceManifest manifest;
    manifest.id = reader.required<std::string>("id");
    manifest.version = reader.required<std::string>("version");
    manifest.displayName = reader.required<std::string>("displayName");
    manifest.scope = readEnumeration(reader, "scope", ServiceScope::user, &serviceScopeFromRawValue, "user o machine");
    manifest.executables = reader.required<std::map<std::string, std::string>>("executables");
    manifest.platformApi = reader.value<std::string>("platformApi", manifest.platformApi);
    manifest.dependencies = reader.value<std::vector<ServiceDependency>>("dependencies", {});
    // The empty braces stand for a default-built record, so a missing "privileges" and an empty
    // object both give an empty list of operations. "activation", "events" and "restartPolicy"
    // below use the same form.
    manifest.privileges = reader.value<Privileges>("privileges", {});
    manifest.permissions = reader.value<std::map<std::string, std::vector<std::string>>>("permissions", {});
    manifest.activation = reader.value<Activation>("activation", {});
    manifest.schedule = reader.value<std::vector<std::string>>("schedule", {});
    // Kept optional, so absence differs from an empty object: "resources": {} gives a budget that
    // is present with both limits unset, and a missing key gives no budget.
    manifest.resources = reader.optional<ResourceBudget>("resources");
    manifest.energy = reader.optional<EnergyPolicy>("energy");
    manifest.configSchema = reader.optional<SchemaNode>("configSchema");
    manifest.migrations = reader.value<std::vector<ConfigMigration>>("migrations", {});
    manifest.tools = reader.value<std::vector<ToolDescriptor>>("tools", {});
    manifest.toolAccess = reader.value<std::vector<std::string>>("toolAccess", {});
    manifest.events = reader.value<EventsDeclaration>("events", {});
    manifest.tray = reader.optional<TrayContribution>("tray");
    manifest.restartPolicy = reader.value<RestartPolicy>("restartPolicy", {});
    return manifest;
}

// Defaults are written out too, so a manifest decoded from only its four required keys comes back
// with "platformApi": "1.x" and a full "restartPolicy", yet without "resources", "energy",
// "configSchema" or "tray".
boost::json::value ServiceManifest::toJSON() const
{
    boost::json::object object;
    putJSON(object, "id", id);
    putJSON(object, "version", version);
    putJSON(object, "displayName", displayName);
    putRawValue(object, "scope", scope);
    putJSON(object, "executables", executables);
    putJSON(object, "platformApi", platformApi);
    putJSON(object, "dependencies", dependencies);
    putJSON(object, "privileges", privileges);
    putJSON(object, "permissions", permissions);
    putJSON(object, "activation", activation);
    putJSON(object, "schedule", schedule);
    putJSON(object, "resources", resources);
    putJSON(object, "energy", energy);
    putJSON(object, "configSchema", configSchema);
    putJSON(object, "migrations", migrations);
    putJSON(object, "tools", tools);
    putJSON(object, "toolAccess", toolAccess);
    putJSON(object, "events", events);
    putJSON(object, "tray", tray);
    putJSON(object, "restartPolicy", restartPolicy);
    return object;
}

} // namespace mirvalo
