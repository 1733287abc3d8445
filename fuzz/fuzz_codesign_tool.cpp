// The files the signing tool reads: key files, team certificates and the anchors' trust file.
// Whatever a file holds, the tool either refuses it with an Error naming the file or reads
// exactly what it holds; what it reads and writes again reads back the same.
//
// Input: one selector byte (modulo 3: key file, certificate, trust file), then the file's
// bytes. The tool's readers are built into this program from their own source.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "MirvaloProtocol/Base64.h"
#include "fuzz/FuzzSupport.h"
#include "tools/codesign/ToolInputs.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

const fs::path* folder = nullptr;

// What `read` gives, or nothing when it refuses the file with an Error that names it.
template <typename Read>
auto readOrRefuse(Read read, const fs::path& file) -> std::optional<decltype(read())>
{
    try {
        return read();
    } catch (const Error& error) {
        fuzz::check(error.description().find(file.string()) != std::string::npos, "un rechazo no nombra el archivo",
                    error.description());
        return std::nullopt;
    }
}

void keyFile(std::string_view text)
{
    const fs::path file = *folder / "team.key";
    fuzz::writeFile(file, text);
    const auto key = readOrRefuse([&] { return ToolInputs::readKey(file); }, file);

    std::string_view base64 = text;
    while (!base64.empty() && (base64.back() == '\n' || base64.back() == '\r')) base64.remove_suffix(1);
    const std::optional<std::vector<std::uint8_t>> raw = Base64::decode(base64);
    const bool isKey = raw && raw->size() == Ed25519PrivateKey::rawSize;
    fuzz::check(key.has_value() == isKey, "una clave se lee cuando no debe, o no se lee cuando debe");
    if (!key) return;
    fuzz::check(key->rawRepresentation() == *raw, "la clave leída no es la del archivo");

    const std::string written = ToolInputs::encodeKey(*key);
    fuzz::writeFile(file, written);
    const Ed25519PrivateKey again = fuzz::readBack([&] { return ToolInputs::readKey(file); }, "clave", written);
    fuzz::check(again.rawRepresentation() == *raw && again.publicKey() == key->publicKey(),
                "una clave escrita no se lee igual", written);
}

bool sameCertificate(const TeamCertificate& a, const TeamCertificate& b)
{
    return a.teamIdentifier == b.teamIdentifier && a.teamKey == b.teamKey && a.anchorKey == b.anchorKey
           && a.signature == b.signature;
}

void certificate(std::string_view text)
{
    const fs::path file = *folder / "team.cert";
    fuzz::writeFile(file, text);
    const auto read = readOrRefuse([&] { return ToolInputs::readCertificate(file); }, file);
    if (!read) return;
    fuzz::check(!read->teamIdentifier || TeamCertificate::isValidTeamIdentifier(*read->teamIdentifier),
                "se aceptó un Team ID inválido");

    const std::string written = ToolInputs::encodeCertificate(*read);
    fuzz::writeFile(file, written);
    const auto again = readOrRefuse([&] { return ToolInputs::readCertificate(file); }, file);
    fuzz::check(again && sameCertificate(*again, *read), "un certificado escrito no se lee igual", written);
}

void trustFile(std::string_view text)
{
    const fs::path file = *folder / "anchors.json";
    fuzz::writeFile(file, text);
    const auto tree = readOrRefuse([&] { return ToolInputs::readTrustFile(file); }, file);
    if (!tree) return;
    fuzz::check(tree->is_object(), "un archivo de anclas aceptado no es un objeto");

    // One more anchor: the old ones stay, in order, with every other member.
    CodeSignPublicKey key{};
    key.fill(0x5A);
    boost::json::value expected = *tree;
    boost::json::value& anchors = expected.as_object()["anchors"];
    if (!anchors.is_array()) anchors = boost::json::array();
    anchors.as_array().emplace_back(Base64::encode(key));

    const std::string written = ToolInputs::addAnchor(*tree, key);
    fuzz::writeFile(file, written);
    const auto again = readOrRefuse([&] { return ToolInputs::readTrustFile(file); }, file);
    fuzz::check(again.has_value(), "un archivo de anclas escrito no se lee", written);
    fuzz::check(MirvaloJSON::encode(*again) == MirvaloJSON::encode(expected),
                "un archivo de anclas escrito no se lee igual", written);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    folder = &fuzz::scratchFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string_view text = fuzz::asText(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0: keyFile(text); break;
    case 1: certificate(text); break;
    case 2: trustFile(text); break;
    }
    return 0;
}
