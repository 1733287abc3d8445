// The code-signature trailer: a body decodes exactly or not at all and encodes back to the
// same bytes; reading the trailer at the end of a file never fails and places the signed
// part where the footer says.
//
// Input: the bytes of a file (also tried as a trailer body on its own).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <vector>

#include "MirvaloPlatform/CodeSignature.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

namespace {

// The body plus its length and the magic, as a signed file ends.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> body)
{
    std::vector<std::uint8_t> trailer(body.begin(), body.end());
    const auto size = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) trailer.push_back(static_cast<std::uint8_t>(size >> shift));
    trailer.insert(trailer.end(), CodeSignature::magic.begin(), CodeSignature::magic.end());
    return trailer;
}

void checkBody(std::span<const std::uint8_t> body)
{
    const std::optional<CodeSignature> signature = CodeSignature::decodeBody(body);
    if (!signature) return;
    fuzz::check(body.size() <= CodeSignature::maxBodySize, "cuerpo más largo que el máximo aceptado");
    fuzz::check(signature->encode() == framed(body), "el trailer no se escribe con los mismos bytes");
    if (signature->certificate) {
        fuzz::check(signature->certificate->teamKey == signature->signingKey, "certificado de otra clave");
        if (signature->certificate->teamIdentifier)
            fuzz::check(TeamCertificate::isValidTeamIdentifier(*signature->certificate->teamIdentifier),
                        "Team ID no válido aceptado");
    }
}

int memoryFile()
{
    static const int fd = ::memfd_create("fuzz-code-signature", MFD_CLOEXEC);
    if (fd < 0) fuzz::fail("memfd_create falló");
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const std::uint8_t> bytes(data, size);
    checkBody(bytes);

    const int fd = memoryFile();
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        fuzz::fail("no se pudo escribir el archivo en memoria");
    const SignedFileLayout layout = readSignedFileLayout(fd, size);
    fuzz::check(layout.contentSize <= size, "la parte firmada excede el archivo");
    switch (layout.status) {
    case CodeSignStatus::ok: {
        fuzz::check(layout.signature.has_value(), "firma aceptada sin trailer");
        const std::vector<std::uint8_t> trailer = layout.signature->encode();
        fuzz::check(layout.contentSize + trailer.size() == size, "el trailer no llega al final del archivo");
        fuzz::check(std::equal(trailer.begin(), trailer.end(), data + layout.contentSize), "trailer leído distinto");
        checkBody(bytes.subspan(layout.contentSize, trailer.size() - CodeSignature::footerSize));
        break;
    }
    case CodeSignStatus::noSignature:
        fuzz::check(layout.contentSize == size && !layout.signature, "sin firma pero con parte firmada recortada");
        break;
    case CodeSignStatus::malformedSignature: fuzz::check(!layout.signature, "firma mal formada con trailer"); break;
    default: fuzz::fail("estado inesperado al leer un archivo en memoria");
    }
    // The digest of the signed part is always computable for a readable file.
    fuzz::check(digestFileContent(fd, layout.contentSize).has_value(), "no se pudo calcular el digest");
    return 0;
}
