// The JSON decoder: both readers (straight to `JSONValue`, and the Boost.JSON tree) accept
// the same documents and read the same values, and the canonical writer's output reads back
// to the same value and is its own canonical form.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::asText(data, size);

    const std::optional<JSONValue> value = fuzz::attempt([&] { return MirvaloJSON::decode(text); });
    const std::optional<boost::json::value> tree = fuzz::parseTree(text);
    fuzz::check(value.has_value() == tree.has_value(), "decode y parse no coinciden en aceptar el documento");
    if (!value) return 0;
    fuzz::check(MirvaloJSON::fromTree(*tree) == *value, "decode y parse leen valores distintos");

    const std::string encoded = MirvaloJSON::encode(*value);
    const JSONValue again = fuzz::readBack([&] { return MirvaloJSON::decode(encoded); }, "lo escrito no se vuelve a leer", encoded);
    fuzz::check(again == *value, "lo escrito se lee distinto", encoded);
    fuzz::check(MirvaloJSON::encode(again) == encoded, "la forma canónica cambia al escribirla otra vez", encoded);

    // The tree keeps 64-bit integers exact; written from the tree, the text still reads as
    // the same value.
    const std::string fromTree = MirvaloJSON::encode(*tree);
    fuzz::check(MirvaloJSON::decode(fromTree) == *value, "lo escrito desde el árbol se lee distinto", fromTree);
    return 0;
}
