// The schema language: a schema node decodes or fails with a DecodingError, writes back to an
// equal node, and validates any value without failing, with findings placed in the document.
//
// Input: a JSON array [schema, value]; any other document is used as both the schema and the
// value.

#include <string>

#include "MirvaloProtocol/SchemaNode.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<boost::json::value> tree = fuzz::parseTree(fuzz::asText(data, size));
    if (!tree) return 0;
    const boost::json::array* pair = tree->if_array();
    const bool split = pair && pair->size() == 2;
    const boost::json::value& schemaTree = split ? (*pair)[0] : *tree;
    const JSONValue value = MirvaloJSON::fromTree(split ? (*pair)[1] : *tree);

    const std::optional<SchemaNode> schema = fuzz::decodeRecord<SchemaNode>(schemaTree);
    if (!schema) return 0;
    fuzz::checkRoundTrip(*schema, "SchemaNode");

    for (const SchemaViolation& violation : schema->validate(value, "$")) {
        fuzz::check(violation.path.rfind("$", 0) == 0, "hallazgo fuera del documento", violation.description());
        fuzz::check(!violation.rule.empty() && !violation.message.empty(), "hallazgo sin regla o mensaje");
    }
    for (const SchemaViolation& violation : schema->configDocumentationViolations("$"))
        fuzz::check(violation.path.rfind("$", 0) == 0, "hallazgo fuera del documento", violation.description());
    // A node without constraints admits everything.
    fuzz::check(SchemaNode{}.validate(value, "$").empty(), "el nodo vacío rechazó un valor");
    return 0;
}
