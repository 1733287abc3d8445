/*
 * Walks JSON values member by member to apply a merge patch, list the paths it touches, or work
 * out the patch between two values. The three recursions read a patch alike: an object is a set of
 * changes to descend into, and anything else is a final value. For two objects, apply undoes
 * diff's work: applying diff(from, to) to from gives to, provided to holds no null.
 */
#include "MirvaloProtocol/MergePatch.h"

#include <utility>

namespace mirvalo::MergePatch {

JSONValue apply(const JSONValue& patch, JSONValue target)
{
    const JSONValue::Object* members = patch.objectValue();
    if (!members) return patch;
    if (!target.objectValue()) target = JSONValue::Object{};
    JSONValue::Object& result = *target.objectValue();
    for (const auto& [name, value] : *members) {
        if (value.isNull()) {
            result.erase(name);
        } else if (value.objectValue()) {
            auto found = result.find(name);
            // The old member is moved out, so the recursion edits it without a copy. A missing one
            // starts as null, which the recursion turns into an empty object: {"a":{"b":null}}
            // applied to {} gives {"a":{}}.
            JSONValue current = found == result.end() ? JSONValue() : std::move(found->second);
            JSONValue merged = apply(value, std::move(current));
            // found is still valid as the hint, since the recursion worked on current and left
            // result alone.
            result.insert_or_assign(found, name, std::move(merged));
        } else {
            result.insert_or_assign(name, value);
        }
    }
    return target;
}

namespace {

void appendPaths(const JSONValue& patch, const std::string& prefix, std::vector<std::string>& paths)
{
    const JSONValue::Object* members = patch.objectValue();
    if (!members) {
        // A null is a leaf too, so a removal is listed like a change.
        paths.push_back(prefix);
        return;
    }
    // The members are kept in ascending byte order of their names already.
    for (const auto& [name, value] : *members) appendPaths(value, prefix + '.' + name, paths);
}

} // namespace

std::vector<std::string> affectedPaths(const JSONValue& patch, std::string_view prefix)
{
    std::vector<std::string> paths;
    appendPaths(patch, std::string(prefix), paths);
    return paths;
}

JSONValue diff(const JSONValue& from, const JSONValue& to)
{
    const JSONValue::Object* oldMembers = from.objectValue();
    const JSONValue::Object* newMembers = to.objectValue();
    if (!oldMembers) return from == to ? JSONValue(JSONValue::Object{}) : to;
    if (!newMembers) return to;

    JSONValue::Object patch;
    for (const auto& [name, newValue] : *newMembers) {
        const auto old = oldMembers->find(name);
        if (old == oldMembers->end()) {
            patch.emplace(name, newValue);
        } else if (old->second == newValue) {
            // Without this test, two equal objects would reach the recursion and leave an empty
            // object in the patch.
            continue;
        } else if (old->second.objectValue() && newValue.objectValue()) {
            patch.emplace(name, diff(old->second, newValue));
        } else {
            patch.emplace(name, newValue);
        }
    }
    // Second pass, for removals: {"a":1,"b":2} to {"a":1,"c":3} gives {"b":null,"c":3}.
    for (const auto& [name, oldValue] : *oldMembers) {
        if (!newMembers->contains(name)) patch.emplace(name, nullptr);
    }
    return patch;
}

} // namespace mirvalo::MergePatch
