/*
 * Builds each argument schema once, on the first call of its function, and returns a reference to
 * that same object from then on. Callers arriving together on a first call wait for the one
 * construction. Two small helpers give the schemas their shared shape.
 */
#include "mirvalod/DaemonOpSchemas.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace mirvalo::DaemonOpSchemas {

namespace {

// An object with exactly these members at most. The properties map is present even when
// empty: only then does validation refuse the undeclared members.
SchemaNode closedObject(std::initializer_list<std::pair<const std::string, SchemaNode>> properties,
                        std::vector<std::string> required)
{
    SchemaNode node{.type = SchemaType::object, .properties = std::map<std::string, SchemaNode>(properties),
                    .additionalProperties = false};
    // With nothing required, the member keeps its default instead of holding an empty list.
    if (!required.empty()) node.required = std::move(required);
    return node;
}

SchemaNode nonEmptyString()
{
    return SchemaNode{.type = SchemaType::string, .minLength = 1};
}

} // namespace

const SchemaNode& info()
{
    static const SchemaNode schema = closedObject({}, {});
    return schema;
}

const SchemaNode& grantsSync()
{
    // Only the outer object is closed: the inner one has no properties map, so the members of
    // "grants" are not checked here.
    static const SchemaNode schema = closedObject({{"grants", SchemaNode{.type = SchemaType::object}}}, {"grants"});
    return schema;
}

const SchemaNode& readProtectedPath()
{
    static const SchemaNode schema = closedObject({{"path", nonEmptyString()}}, {"path"});
    return schema;
}

const SchemaNode& applyUpdate()
{
    // The optional members are not tied to the action: {"action": "swap", "installedApp": "/a",
    // "previousPath": "/b"} passes without "stagedRoot".
    static const SchemaNode schema = closedObject(
        {{"action", SchemaNode{.type = SchemaType::string, .enumValues = std::vector<JSONValue>{"swap", "rollback"}}},
         {"stagedRoot", nonEmptyString()},
         {"appName", nonEmptyString()},
         {"installedApp", nonEmptyString()},
         {"previousPath", nonEmptyString()},
         {"failedPath", nonEmptyString()}},
        {"action", "installedApp", "previousPath"});
    return schema;
}

const SchemaNode& uninstallMachine()
{
    static const SchemaNode schema = closedObject({}, {});
    return schema;
}

} // namespace mirvalo::DaemonOpSchemas
