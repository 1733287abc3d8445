// The hello records of the bus handshake: the "service.hello" params and their answer decode
// or fail with a DecodingError, the same from the parsed tree and from the `JSONValue` that
// the bus hands over (params and result), write back to equal records, and the compatibility
// rule never fails on the version text a client sends.

#include "MirvaloProtocol/Handshake.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<boost::json::value> tree = fuzz::parseTree(fuzz::asText(data, size));
    if (!tree) return 0;
    const boost::json::value handedOver = MirvaloJSON::toTree(MirvaloJSON::fromTree(*tree));
    fuzz::check(fuzz::decodeRecord<HelloRequest>(*tree) == fuzz::decodeRecord<HelloRequest>(handedOver),
                "la hello se lee distinta desde los params del bus");
    fuzz::check(fuzz::decodeRecord<HelloResponse>(*tree) == fuzz::decodeRecord<HelloResponse>(handedOver),
                "la respuesta de hello se lee distinta desde el result del bus");

    if (const auto request = fuzz::decodeRecord<HelloRequest>(*tree)) {
        fuzz::checkRoundTrip(*request, "HelloRequest");
        const std::optional<SemVer> client = SemVer::parse(request->protocolVersion);
        const bool compatible = ProtocolCompatibility::isCompatible(request->protocolVersion,
                                                                    MirvaloProtocolInfo::protocolVersion);
        fuzz::check(compatible == (client && client->major == 1), "compatibilidad distinta de la regla del major");
    }
    if (const auto response = fuzz::decodeRecord<HelloResponse>(*tree)) fuzz::checkRoundTrip(*response, "HelloResponse");
    return 0;
}
