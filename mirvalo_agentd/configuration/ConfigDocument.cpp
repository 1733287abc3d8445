/*
 * Computes a subject's configuration from its layers, with no state of its own. The schema's
 * defaults form the base, the local layer is merged over them and the remote layer last, so remote
 * wins. Provenance then takes the leaves of the merged document and asks the layers in the
 * opposite order, strongest first, which one holds each path.
 */
#include "mirvalo_agentd/configuration/ConfigDocument.h"

#include "MirvaloProtocol/MergePatch.h"

#include <algorithm>

namespace mirvalo::ConfigDocument {

JSONValue defaults(const SchemaNode* schema)
{
    JSONValue::Object result;
    if (!schema || !schema->properties) return result;
    for (const auto& [name, node] : *schema->properties) {
        if (node.defaultValue) {
            result.emplace(name, *node.defaultValue);
        } else if (node.type == SchemaType::object) {
            JSONValue nested = defaults(&node);
            // The dereference holds because this function returns an object in every case, even
            // for a schema without properties.
            if (!nested.objectValue()->empty()) result.emplace(name, std::move(nested));
        }
    }
    return result;
}

JSONValue effective(const JSONValue& defaults, const JSONValue& local, const JSONValue& remote)
{
    // The patch is the first argument and the target the second. With defaults {"a":1}, local
    // {"a":2} and remote {"a":null}, the inner call gives {"a":2} and the outer one removes "a".
    return MergePatch::apply(remote, MergePatch::apply(local, defaults));
}

const JSONValue* valueAt(std::string_view path, const JSONValue& document)
{
    const JSONValue* current = &document;
    bool root = true;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Without a further dot, find gives npos and min cuts it to the path's length. For "$.a"
        // the pieces are "$" and "a"; start then becomes 4, past the size 3, and the loop ends.
        const std::size_t end = std::min(path.find('.', start), path.size());
        const std::string_view piece = path.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        if (root) {
            root = false; // the "$"
            continue;
        }
        current = current->find(piece);
        if (!current) return nullptr;
    }
    return current;
}

JSONValue withProvenance(const JSONValue& defaults, const JSONValue& local, const JSONValue& remote,
    std::int64_t epoch)
{
    JSONValue document = effective(defaults, local, remote);
    JSONValue::Object provenance;
    for (std::string& path : MergePatch::affectedPaths(document, "$")) {
        // The order of the tests is the precedence of the layers. A key that holds a dot, such as
        // "a.b", is looked up as "a" and then "b", so it can end as "unknown".
        const char* origin = valueAt(path, remote) ? "remote"
            : valueAt(path, local)                ? "local"
            : valueAt(path, defaults)             ? "default"
                                                  : "unknown";
        provenance[std::move(path)] = origin;
    }
    JSONValue::Object result;
    result.emplace("effective", std::move(document));
    result.emplace("provenance", std::move(provenance));
    result.emplace("epoch", epoch);
    return result;
}

namespace {

void appendTouched(const JSONValue& patch, TouchedPath& at, std::vector<TouchedPath>& touched)
{
    const JSONValue::Object* members = patch.objectValue();
    if (!members) {
        touched.push_back({at.path, at.keys, &patch});
        return;
    }
    for (const auto& [name, value] : *members) {
        // One path and one key list serve the whole walk, so each member must restore them before
        // the next: from "$" (length 1) the path grows to "$.a" and is cut back to "$". Leaves
        // therefore store copies.
        const std::size_t length = at.path.size();
        at.path += '.';
        at.path += name;
        at.keys.push_back(name);
        appendTouched(value, at, touched);
        at.keys.pop_back();
        at.path.resize(length);
    }
}

} // namespace

std::vector<TouchedPath> touchedPaths(const JSONValue& patch)
{
    std::vector<TouchedPath> touched;
    TouchedPath at{"$", {}, nullptr};
    appendTouched(patch, at, touched);
    return touched;
}

} // namespace mirvalo::ConfigDocument
