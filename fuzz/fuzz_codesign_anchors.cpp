// The trust file of code-signing anchors, {"anchors": ["<base64 key>", ...]}, as a validity
// check reads it: whatever the file holds, the check of a program signed under an anchored
// certificate gives ok exactly when the file lists that anchor, anchorsUnavailable for a
// malformed file and notAnchored otherwise.
//
// Input: the bytes of the trust file. The file must belong to root: run as root, or the
// target only reports that it cannot run.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "MirvaloPlatform/CodeSigning.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

// Fixed keys, so that the seed corpus can name the anchor: its public key in base64 is
// "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=".
constexpr std::uint8_t anchorSeed[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::uint8_t teamSeed[32] = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                       16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr const char* teamIdentifier = "FUZZTEAM";

struct World {
    fs::path folder;
    fs::path anchorsFile;
    std::string anchorBase64;
    std::optional<StaticCode> program;
};

World* world = nullptr;

CodeSigner signerOf(const Ed25519PrivateKey& key)
{
    return [key](std::span<const std::uint8_t> message) { return key.sign(message); };
}

enum class TrustFile { malformed, withoutAnchor, withAnchor };

// The trust file is well formed when it decodes and every entry is strict base64 of 32 bytes.
TrustFile readTrustFile(std::string_view text)
{
    const std::optional<boost::json::value> tree = fuzz::parseTree(text);
    if (!tree) return TrustFile::malformed;
    const auto anchors = fuzz::attempt([&] { return RecordReader(*tree).required<std::vector<std::string>>("anchors"); });
    if (!anchors) return TrustFile::malformed;
    bool listed = false;
    for (const std::string& anchor : *anchors) {
        const auto bytes = Base64::decode(anchor);
        if (!bytes || bytes->size() != 32) return TrustFile::malformed;
        listed = listed || Base64::encode(*bytes) == world->anchorBase64;
    }
    return listed ? TrustFile::withAnchor : TrustFile::withoutAnchor;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    world = new World;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "fuzz_codesign_anchors: el archivo de anclas debe ser de root; sin root no se prueba nada\n");
        return 0;
    }
    world->folder = fuzz::scratchFolder();
    fs::permissions(world->folder, fs::perms(0755));
    world->anchorsFile = world->folder / "anchors.json";

    const Ed25519PrivateKey anchor = Ed25519PrivateKey::fromRaw(anchorSeed);
    const Ed25519PrivateKey team = Ed25519PrivateKey::fromRaw(teamSeed);
    world->anchorBase64 = Base64::encode(anchor.publicKey());
    const fs::path program = world->folder / "program";
    fuzz::writeFile(program, "\x7f" "ELF not really a program\n");
    const TeamCertificate certificate =
        TeamCertificate::issue(std::string(teamIdentifier), team.publicKey(), anchor.publicKey(), signerOf(anchor));
    signFile(program, team.publicKey(), signerOf(team), certificate);

    const CodeSigning signing(world->anchorsFile, std::make_shared<Ed25519Algorithm>());
    CodeSignResult<StaticCode> code = signing.staticCode(program);
    if (!code.ok()) fuzz::fail("no se pudo abrir el programa firmado");
    world->program = std::move(code).value();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (!world->program) return 0;
    const std::string_view text = fuzz::asText(data, size);
    fuzz::writeFile(world->anchorsFile, text);
    fs::permissions(world->anchorsFile, fs::perms(0644));

    const CodeValidity validity = world->program->checkValidity();
    switch (readTrustFile(text)) {
    case TrustFile::withAnchor:
        fuzz::check(validity.valid(), "el archivo lista el ancla y la firma no es válida");
        fuzz::check(validity.teamIdentifier == teamIdentifier, "Team ID distinto del firmado");
        break;
    case TrustFile::withoutAnchor:
        fuzz::check(validity.status == CodeSignStatus::notAnchored, "un archivo sin el ancla no da notAnchored");
        break;
    case TrustFile::malformed:
        fuzz::check(validity.status == CodeSignStatus::anchorsUnavailable, "un archivo mal formado no da anchorsUnavailable");
        break;
    }
    return 0;
}
