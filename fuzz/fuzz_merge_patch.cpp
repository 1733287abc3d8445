// JSON Merge Patch over decoded values: applying never fails and is idempotent, the touched
// paths all start at the prefix, and the patch between two documents turns one into the other.
//
// Input: a JSON array [patch, target]; any other document is a patch over an empty object.

#include <string>

#include "MirvaloProtocol/MergePatch.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

namespace {

// A merge patch cannot set a member to null: true when no object reachable through objects
// holds a null member.
bool patchable(const JSONValue& value)
{
    const JSONValue::Object* members = value.objectValue();
    if (!members) return true;
    for (const auto& [name, member] : *members)
        if (member.isNull() || !patchable(member)) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<boost::json::value> tree = fuzz::parseTree(fuzz::asText(data, size));
    if (!tree) return 0;
    const JSONValue document = MirvaloJSON::fromTree(*tree);
    const JSONValue::Array* pair = document.arrayValue();
    const bool split = pair && pair->size() == 2;
    const JSONValue patch = split ? (*pair)[0] : document;
    const JSONValue target = split ? (*pair)[1] : JSONValue(JSONValue::Object{});

    const JSONValue result = MergePatch::apply(patch, target);
    fuzz::check(MergePatch::apply(patch, result) == result, "aplicar el patch dos veces cambia el resultado",
                MirvaloJSON::encode(result));

    for (const std::string& path : MergePatch::affectedPaths(patch, "config"))
        fuzz::check(path == "config" || path.rfind("config.", 0) == 0, "ruta fuera del prefijo", path);

    // Between two objects the patch turns the first into the second, up to the null members
    // that a patch cannot set; and the result of a patch is always reachable from its target.
    if (target.objectValue()) {
        const JSONValue back = MergePatch::diff(target, result);
        fuzz::check(MergePatch::apply(back, target) == result, "diff no lleva del target al resultado",
                    MirvaloJSON::encode(back));
        if (patchable(patch)) {
            const JSONValue forward = MergePatch::diff(target, patch);
            fuzz::check(MergePatch::apply(forward, target) == patch, "diff no lleva de un valor al otro",
                        MirvaloJSON::encode(forward));
        }
    }
    fuzz::check(MergePatch::diff(result, result) == JSONValue(JSONValue::Object{}), "diff de un valor consigo no es {}");
    return 0;
}
