#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "MirvaloProtocol/JSONValue.h"

// JSON Merge Patch (RFC 7396) over `JSONValue`, with the two operations configuration work
// needs around it. All three are pure and never fail.
namespace mirvalo::MergePatch {

// The target with the patch applied, exactly as RFC 7396 says: a patch that is not an object
// replaces the target whole; an object patch merges into the target (or into an empty object
// when the target is not one), a null member removing, an object member merging recursively.
JSONValue apply(const JSONValue& patch, JSONValue target);

// The dotted paths a patch touches, each `prefix` + "." + member names: the leaves depth
// first, member names ascending at each level (not one sort over the whole list). A patch
// that is not an object gives the prefix alone; an empty object member gives no path. Names
// are not escaped, so a member "a.b" and a member "b" inside "a" give the same path.
std::vector<std::string> affectedPaths(const JSONValue& patch, std::string_view prefix);

// The patch that turns `from` into `to`; an empty object when nothing differs. Objects are
// compared member by member, arrays never piecewise. A null member of `to` comes out as a
// removal, since a merge patch cannot set a member to null.
JSONValue diff(const JSONValue& from, const JSONValue& to);

} // namespace mirvalo::MergePatch
