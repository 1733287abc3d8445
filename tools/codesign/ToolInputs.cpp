/*
 * Turns keys, team certificates and the trust file into text and back for the signing tool.
 * Readers load the whole file, decode it and check it before handing anything on, and turn
 * decoding failures into an Error that names the file. Encoders only build text, ending in a line
 * end, and leave the writing to the caller. Buffers that held private-key bytes are wiped here as
 * soon as they have served.
 */
#include "tools/codesign/ToolInputs.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloVendor/Ed25519Algorithm.h"

namespace fs = std::filesystem;

namespace mirvalo::ToolInputs {

namespace {

std::optional<std::string> readIfPresent(const fs::path& path)
{
    try {
        return readWholeFile(path);
    } catch (const SystemError& error) {
        // Only a missing file counts as absent. Another failure, such as denied permission, goes
        // on to the caller, so an existing trust file is not mistaken for an empty one and then
        // replaced.
        if (error.code() == ENOENT) return std::nullopt;
        throw;
    }
}

// Accepts a member only when it decodes to exactly N bytes, so the copy fills the whole array; the
// error carries the member's path for the message that readCertificate builds.
template <std::size_t N>
std::array<std::uint8_t, N> decodeBytes(const RecordReader& reader, std::string_view member)
{
    const std::optional<std::vector<std::uint8_t>> bytes = Base64::decode(reader.required<std::string>(member));
    std::array<std::uint8_t, N> result{};
    if (!bytes || bytes->size() != N)
        throw DecodingError(reader.pathOf(member), fmt::format("se esperaba el base64 de {} bytes", N));
    std::copy(bytes->begin(), bytes->end(), result.begin());
    return result;
}

} // namespace

std::string encodeKey(const Ed25519PrivateKey& key)
{
    // The raw copy is wiped here, but the returned text still holds the key: 32 bytes become 44
    // base64 characters and the line end.
    std::vector<std::uint8_t> raw = key.rawRepresentation();
    std::string text = Base64::encode(raw) + "\n";
    OPENSSL_cleanse(raw.data(), raw.size());
    return text;
}

Ed25519PrivateKey readKey(const fs::path& path)
{
    std::string text = readWholeFile(path);
    // A view into `text`, so the wipe has to come after the decoding, and the view is of no use
    // after it. Stripping both characters lets a file with CRLF line ends through.
    std::string_view base64 = text;
    while (!base64.empty() && (base64.back() == '\n' || base64.back() == '\r')) base64.remove_suffix(1);
    std::optional<std::vector<std::uint8_t>> raw = Base64::decode(base64);
    OPENSSL_cleanse(text.data(), text.size());
    if (!raw || raw->size() != Ed25519PrivateKey::rawSize)
        throw Error(fmt::format("{} no es una clave Ed25519 (base64 de {} bytes)", path.string(), Ed25519PrivateKey::rawSize));
    const Ed25519PrivateKey key = Ed25519PrivateKey::fromRaw(*raw);
    OPENSSL_cleanse(raw->data(), raw->size());
    return key;
}

std::string encodeCertificate(const TeamCertificate& certificate)
{
    boost::json::object object;
    object["anchorPublicKey"] = Base64::encode(certificate.anchorKey);
    object["signature"] = Base64::encode(certificate.signature);
    // Without a team the member is left out rather than written as null, and readCertificate gets
    // an empty optional back.
    if (certificate.teamIdentifier) object["teamId"] = *certificate.teamIdentifier;
    object["teamPublicKey"] = Base64::encode(certificate.teamKey);
    return MirvaloJSON::encode(boost::json::value(std::move(object))) + "\n";
}

TeamCertificate readCertificate(const fs::path& path)
{
    TeamCertificate certificate;
    try {
        const boost::json::value tree = MirvaloJSON::parse(readWholeFile(path));
        const RecordReader reader(tree);
        certificate.anchorKey = decodeBytes<32>(reader, "anchorPublicKey");
        certificate.signature = decodeBytes<64>(reader, "signature");
        certificate.teamKey = decodeBytes<32>(reader, "teamPublicKey");
        certificate.teamIdentifier = reader.optional<std::string>("teamId");
    } catch (const DecodingError& error) {
        throw Error(fmt::format("certificado ilegible {}: {}", path.string(), error.describeWithPath()));
    }
    if (certificate.teamIdentifier && !TeamCertificate::isValidTeamIdentifier(*certificate.teamIdentifier))
        throw Error(fmt::format("certificado ilegible {}: Team ID inválido", path.string()));
    // The signature covers the bytes built from the team id and the team key, and is checked with
    // the anchor key the file itself names. Whether that anchor is listed in a trust file is not
    // decided here.
    if (!Ed25519Algorithm().verify(certificate.signature,
                                   TeamCertificate::signedBytes(certificate.teamIdentifier, certificate.teamKey),
                                   certificate.anchorKey))
        throw Error(fmt::format("el certificado {} no lleva una firma válida de su ancla", path.string()));
    return certificate;
}

boost::json::value readTrustFile(const fs::path& trustFile)
{
    const std::optional<std::string> text = readIfPresent(trustFile);
    if (!text) return boost::json::object{{"anchors", boost::json::array()}};
    try {
        boost::json::value tree = MirvaloJSON::parse(*text);
        // Called for its check alone: it throws when "anchors" is not a list of strings, and
        // accepts a missing one. The whole tree is returned, so the other members survive a
        // rewrite.
        RecordReader(tree).value<std::vector<std::string>>("anchors", {});
        return tree;
    } catch (const DecodingError& error) {
        throw Error(fmt::format("archivo de anclas ilegible {}: {}", trustFile.string(), error.describeWithPath()));
    }
}

std::string addAnchor(boost::json::value tree, const CodeSignPublicKey& anchorKey)
{
    // `[]` inserts a null when the member is missing, which the next line turns into an empty
    // array: `{}` ends up with one anchor. A key already listed is added again.
    boost::json::value& anchors = tree.as_object()["anchors"];
    if (!anchors.is_array()) anchors = boost::json::array();
    anchors.as_array().emplace_back(Base64::encode(anchorKey));
    return MirvaloJSON::encode(tree) + "\n";
}

} // namespace mirvalo::ToolInputs
