#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/SchemaNode.h"

// The pure pieces of a subject's configuration: the schema's defaults, the effective document
// of the three layers and the provenance of its leaves. Paths are written from the root "$"
// with dotted member names ("$.updates.owner").
namespace mirvalo::ConfigDocument {

// The defaults of a schema, always an object: a property with a default takes it whole,
// whatever its type; an object property without one is descended into and kept when its own
// defaults are not empty; any other property contributes nothing.
JSONValue defaults(const SchemaNode* schema);

// The defaults, then the local layer, then the remote layer, each merged as a merge patch.
JSONValue effective(const JSONValue& defaults, const JSONValue& local, const JSONValue& remote);

// The leaf paths of a value are those that `MergePatch::affectedPaths` gives for it: a value
// that is not an object is one leaf, the prefix itself; an object gives the leaves of its
// members in ascending order of their names, an empty object none.

// The value at a dotted path: split at every "." (empty pieces dropped), the first piece
// (the "$") dropped, then member by member. Nothing when a member is missing or a value on the
// way is not an object; the whole document for "$". A key that holds a "." cannot be reached.
const JSONValue* valueAt(std::string_view path, const JSONValue& document);

// {"effective", "provenance", "epoch"}: every leaf path of the effective document mapped to
// "remote" when the remote layer has a value there (null counts), else "local", else "default",
// else "unknown".
JSONValue withProvenance(const JSONValue& defaults, const JSONValue& local, const JSONValue& remote,
    std::int64_t epoch);

// One leaf of a patch: its path, the member names that lead to it, and the value the patch puts
// there. A patch that is not an object is one leaf, "$" with no names.
struct TouchedPath {
    std::string path;
    std::vector<std::string> keys;
    const JSONValue* value;
};

// The leaves of a patch in the order of `MergePatch::affectedPaths` (depth first, names
// ascending at each level; an empty object touches nothing). They point into `patch`.
std::vector<TouchedPath> touchedPaths(const JSONValue& patch);

} // namespace mirvalo::ConfigDocument
