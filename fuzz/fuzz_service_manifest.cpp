// A service bundle's "manifest.json": it decodes or fails with a DecodingError, validation
// never fails and gives well-formed findings, and a decoded manifest writes back to an equal
// one.

#include <string>

#include "MirvaloProtocol/ServiceManifest.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<boost::json::value> tree = fuzz::parseTree(fuzz::asText(data, size));
    if (!tree) return 0;
    const std::optional<ServiceManifest> manifest = fuzz::decodeRecord<ServiceManifest>(*tree);
    if (!manifest) return 0;

    for (const ManifestValidationError& finding : manifest->validate()) {
        fuzz::check(!finding.code.empty() && !finding.message.empty(), "hallazgo sin código o mensaje");
        fuzz::check(finding.description() == finding.path + ": [" + finding.code + "] " + finding.message,
                    "hallazgo mal escrito", finding.description());
    }
    fuzz::checkRoundTrip(*manifest, "ServiceManifest");
    return 0;
}
