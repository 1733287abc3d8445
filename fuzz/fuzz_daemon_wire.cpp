// The daemon wire records, as the JSON bytes an XPC message carries under "request" or
// "response": each decodes or fails with a DecodingError, and a decoded record writes back to
// an equal one.

#include "MirvaloXPC/DaemonRequest.h"
#include "MirvaloXPC/DaemonResponse.h"
#include "MirvaloXPC/DaemonWireError.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<boost::json::value> tree = fuzz::parseTree(fuzz::asText(data, size));
    if (!tree) return 0;
    if (const auto request = fuzz::decodeRecord<DaemonRequest>(*tree)) fuzz::checkRoundTrip(*request, "DaemonRequest");
    if (const auto response = fuzz::decodeRecord<DaemonResponse>(*tree)) {
        fuzz::checkRoundTrip(*response, "DaemonResponse");
        fuzz::check(!response->result || !response->result->isNull(), "un result null leído como presente");
    }
    if (const auto error = fuzz::decodeRecord<DaemonWireError>(*tree)) fuzz::checkRoundTrip(*error, "DaemonWireError");
    return 0;
}
