// "product.json": it decodes to a product identity or fails with a DecodingError, the same
// from a file as from its text, and a decoded identity writes back to an equal one.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProduct/ProductIdentity.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<boost::json::value> tree = fuzz::parseTree(fuzz::asText(data, size));
    const std::optional<ProductIdentity> identity = tree ? fuzz::decodeRecord<ProductIdentity>(*tree) : std::nullopt;
    if (identity) fuzz::checkRoundTrip(*identity, "ProductIdentity");

    // Loading the same bytes from a file gives the same answer.
    static const int fd = ::memfd_create("product.json", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        fuzz::fail("no se pudo escribir el archivo en memoria");
    const std::optional<ProductIdentity> loaded =
        fuzz::attempt([] { return ProductIdentity::load("/proc/self/fd/" + std::to_string(fd)); });
    fuzz::check(loaded == identity, "leer el archivo y decodificar su texto dan resultados distintos");
    return 0;
}
