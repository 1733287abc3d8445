/*
 * Builds a snapshot in one pass over the payload without keeping state between calls.
 * PlatformSnapshot::fromPayload() checks for the services array, passes its rows to
 * ServiceStatus::fromRow() and keeps those that decode. Small helpers read single members and turn
 * missing or mistyped ones into a fallback, an empty optional or an empty list, so one bad member
 * does not cost the whole row.
 */
#include "MirvaloKit/PlatformSnapshot.h"

#include "MirvaloKit/LenientReading.h"
#include "MirvaloKit/Numbers.h"
#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

namespace {

// The fallback covers a missing member and one that is not a string; an empty string counts as
// present and is kept.
std::string stringOr(const JSONValue& object, std::string_view key, const std::string& fallback)
{
    const std::string* text = LenientReading::string(object, key);
    return text ? *text : fallback;
}

// For a 32-bit field, 3.9 becomes 3 and 5000000000 becomes 2147483647. No number gives nothing,
// which leaves the choice of a default to the caller.
template <typename Integer>
std::optional<Integer> truncatedNumber(const JSONValue& object, std::string_view key)
{
    const std::optional<double> number = LenientReading::number(object, key);
    if (!number) return std::nullopt;
    return KitNumbers::saturatingTruncation<Integer>(*number);
}

// A member present with any value (null too) is read with the record's own decoder; a value
// that does not decode gives nothing, as an absent member does.
template <typename Record>
std::optional<Record> decodedMember(const JSONValue& object, std::string_view key)
{
    const JSONValue* member = object.find(key);
    if (!member) return std::nullopt;
    try {
        // The value is first converted to the tree form that the record decoders read. Failures
        // other than the library's Error are not caught and pass to the caller.
        return readJSON<Record>(MirvaloJSON::toTree(*member));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The string elements of an array, in order; anything else gives none.
std::vector<std::string> strings(const JSONValue* value)
{
    std::vector<std::string> result;
    const JSONValue::Array* array = value ? value->arrayValue() : nullptr;
    if (!array) return result;
    // Elements of other types are passed over one by one, so ["a", 1, "b"] gives "a" and "b".
    for (const JSONValue& element : *array)
        if (const std::string* text = element.stringValue()) result.push_back(*text);
    return result;
}

} // namespace

std::optional<ServiceStatus> ServiceStatus::fromRow(const JSONValue& row)
{
    const std::string* id = LenientReading::string(row, "id");
    if (!id) return std::nullopt;
    const std::string* stateName = LenientReading::string(row, "state");
    const std::optional<ServiceState> state = stateName ? serviceStateFromRawValue(*stateName) : std::nullopt;
    // Both required members are settled before anything is built; the rest of the function cannot
    // reject the row.
    if (!state) return std::nullopt;

    ServiceStatus status;
    status.id = *id;
    status.state = *state;
    status.version = stringOr(row, "version", "?");
    // Needs status.id to be set already, as it serves as the fallback name.
    status.displayName = stringOr(row, "displayName", status.id);
    status.pid = truncatedNumber<std::int32_t>(row, "pid");
    // A missing restart count becomes 0, while pid and lastExitCode stay empty, so that an exit
    // code of 0 can be told from no exit code.
    status.restarts = truncatedNumber<std::int64_t>(row, "restarts").value_or(0);
    status.lastExitCode = truncatedNumber<std::int32_t>(row, "lastExitCode");
    status.tray = decodedMember<TrayContribution>(row, "tray");
    status.configSchema = decodedMember<SchemaNode>(row, "configSchema");
    // A platform whose value is not an array keeps its key with an empty list. If "permissions"
    // itself is not an object, the map stays empty.
    if (const JSONValue* permissions = row.find("permissions"); permissions && permissions->objectValue()) {
        for (const auto& [platform, declarations] : *permissions->objectValue())
            status.permissions.emplace(platform, strings(&declarations));
    }
    status.privilegedOps = strings(row.find("privilegedOps"));
    return status;
}

std::optional<PlatformSnapshot> PlatformSnapshot::fromPayload(const JSONValue& payload)
{
    const JSONValue* services = payload.find("services");
    // An empty array passes and gives a snapshot without services, which differs from no snapshot
    // at all.
    if (!services || !services->arrayValue()) return std::nullopt;

    PlatformSnapshot snapshot;
    snapshot.platformVersion = stringOr(payload, "platformVersion", "?");
    // An upper bound, since rows that do not decode are left out.
    snapshot.services.reserve(services->arrayValue()->size());
    for (const JSONValue& row : *services->arrayValue())
        if (std::optional<ServiceStatus> status = ServiceStatus::fromRow(row)) snapshot.services.push_back(std::move(*status));
    if (const JSONValue* trayValues = payload.find("trayValues"); trayValues && trayValues->objectValue()) {
        // The ids are not matched against the rows, so values stay even for a service whose row
        // was skipped.
        for (const auto& [serviceId, values] : *trayValues->objectValue()) {
            const JSONValue::Object* object = values.objectValue();
            snapshot.trayValues.emplace(serviceId, object ? *object : JSONValue::Object{});
        }
    }
    snapshot.platformConfigSchema = decodedMember<SchemaNode>(payload, "platformConfigSchema");
    return snapshot;
}

std::optional<PlatformSnapshot> PlatformSnapshot::fromPayload(const std::optional<JSONValue>& payload)
{
    if (!payload) return std::nullopt;
    // The dereferenced value binds directly to the JSONValue overload, so this does not call
    // itself.
    return fromPayload(*payload);
}

} // namespace mirvalo
