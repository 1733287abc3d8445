// The control-centre WebSocket messages: a received text decodes to one envelope or fails with
// a DecodingError, the same from text and from a tree; written back it decodes to an equal
// message; a command's signing payload is canonical JSON of the fields it covers.

#include <optional>
#include <string>

#include "MirvaloProtocol/CCCommand.h"
#include "MirvaloProtocol/WireMessage.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

namespace {

void checkCommand(const CCCommand& command)
{
    const std::string payload = command.signingPayload();
    std::optional<boost::json::value> tree = fuzz::parseTree(payload);
    fuzz::check(tree.has_value(), "el payload firmado no es JSON", payload);
    fuzz::check(MirvaloJSON::encode(*tree) == payload, "el payload firmado no es canónico", payload);
    fuzz::check(tree->is_object() && !tree->as_object().contains("sig"), "el payload firmado incluye la firma", payload);
    // The payload decodes as the signing body and is written again byte for byte.
    const CCCommand::SigningBody body =
        fuzz::readBack([&] { return CCCommand::SigningBody::decode(*tree); }, "el payload firmado no se lee", payload);
    fuzz::check(MirvaloJSON::encode(body.toJSON()) == payload, "el cuerpo firmado cambia al leerlo", payload);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::asText(data, size);
    const std::optional<WireMessage> message = fuzz::attempt([&] { return WireMessage::decode(text); });
    const std::optional<boost::json::value> tree = fuzz::parseTree(text);
    std::optional<WireMessage> fromTree;
    if (tree) fromTree = fuzz::decodeRecord<WireMessage>(*tree);
    fuzz::check(message.has_value() == fromTree.has_value(), "texto y árbol no coinciden en aceptar el mensaje");

    // The data of any envelope may also be a command on its own.
    if (tree && tree->is_object()) {
        if (const boost::json::value* data = tree->as_object().if_contains("data")) {
            if (const auto command = fuzz::decodeRecord<CCCommand>(*data)) {
                fuzz::checkRoundTrip(*command, "CCCommand");
                checkCommand(*command);
            }
        }
    }
    if (!message) return 0;
    fuzz::check(*message == *fromTree, "texto y árbol leen mensajes distintos");
    fuzz::check(WireMessage::kindFromText(WireMessage::text(message->kind())) == message->kind(), "tipo mal escrito");

    const std::string encoded = message->encodedString();
    const WireMessage again = fuzz::readBack([&] { return WireMessage::decode(encoded); }, "lo escrito no se vuelve a leer", encoded);
    fuzz::check(again == *message, "lo escrito se lee distinto", encoded);
    fuzz::check(again.encodedString() == encoded, "lo escrito cambia al escribirlo otra vez", encoded);
    if (const CCCommand* command = message->as<CCCommand>()) checkCommand(*command);
    return 0;
}
