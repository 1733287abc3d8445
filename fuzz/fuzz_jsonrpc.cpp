// The JSON-RPC message decoder: a frame's bytes decode to one message or fail with a
// DecodingError; a message decodes the same from bytes (straight to the message) and from a
// tree, or both fail alike; written back, it decodes to an equal message and its canonical
// text is stable.

#include <optional>
#include <string>

#include "MirvaloProtocol/JSONRPC.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

namespace {

// The failure of `decode` as "path: message"; empty when it decodes.
template <typename Decode>
std::string failureOf(Decode decode)
{
    try {
        decode();
    } catch (const DecodingError& error) {
        return error.describeWithPath();
    }
    return {};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = fuzz::asText(data, size);
    const std::optional<JSONRPCMessage> message = fuzz::attempt([&] { return JSONRPCMessage::decode(bytes); });
    const std::optional<boost::json::value> tree = fuzz::parseTree(bytes);
    std::optional<JSONRPCMessage> fromTree;
    if (tree) fromTree = fuzz::decodeRecord<JSONRPCMessage>(*tree);
    fuzz::check(message.has_value() == fromTree.has_value(), "bytes y árbol no coinciden en aceptar el mensaje");
    if (!message) {
        const std::string fromBytesFailure = failureOf([&] { JSONRPCMessage::decode(bytes); });
        const std::string fromTreeFailure = failureOf([&] { JSONRPCMessage::decode(MirvaloJSON::parse(bytes)); });
        fuzz::check(fromBytesFailure == fromTreeFailure, "bytes y árbol fallan distinto",
                    fromBytesFailure + "\n" + fromTreeFailure);
        return 0;
    }
    fuzz::check(*message == *fromTree, "bytes y árbol leen mensajes distintos");

    // What identifies the message agrees with its kind.
    const bool hasMethod = message->kind() == JSONRPCMessage::Kind::request
        || message->kind() == JSONRPCMessage::Kind::notification;
    fuzz::check(hasMethod || message->method().empty(), "una respuesta con method");
    if (message->kind() == JSONRPCMessage::Kind::request || message->kind() == JSONRPCMessage::Kind::response)
        fuzz::check(message->id() != nullptr, "request o response sin id");
    if (message->kind() == JSONRPCMessage::Kind::notification) fuzz::check(message->id() == nullptr, "notificación con id");
    if (const JSONRPCID* id = message->id()) (void)id->description();

    const std::string text = message->encode();
    const JSONRPCMessage again = fuzz::readBack([&] { return JSONRPCMessage::decode(text); }, "lo escrito no se vuelve a leer", text);
    fuzz::check(again == *message, "lo escrito se lee distinto", text);
    fuzz::check(again.encode() == text, "lo escrito cambia al escribirlo otra vez", text);
    fuzz::check(MirvaloJSON::encode(message->toJSON()) == text, "toJSON y encode escriben distinto", text);
    return 0;
}
