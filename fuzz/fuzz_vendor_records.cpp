// The vendor records and their verification: a seal, a detached signature, an allowlist and a
// rotation each decode or fail with a DecodingError and write back to equal records; the
// checks of a seal and of a rotation never fail, whatever the records hold.
//
// Input: a JSON object with any of "manifest", "signature", "allowlist", "rotation" (the
// records), "installedVersions" (the content of "vendor/installed.json"), "installed" (an
// integer) and "allowDowngrade" (a boolean). The signature check is
// a stand-in that accepts a signature whose first byte is the length of the signed bytes
// modulo 256, so that both answers are reachable.

#include <memory>
#include <optional>
#include <string>

#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/VendorRecords.h"
#include "MirvaloProtocol/VendorVerification.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

namespace {

class StandInAlgorithm final : public SignatureAlgorithm {
public:
    bool verify(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t> publicKey) const override
    {
        return signature.size() == 64 && publicKey.size() == 32 && signature[0] == (message.size() & 0xFF);
    }
};

// Strict base64 reads back what it wrote.
void checkBase64(const std::string& text)
{
    const auto bytes = Base64::decode(text);
    if (!bytes) return;
    const std::string written = Base64::encode(*bytes);
    fuzz::check(Base64::decode(written) == bytes, "base64 escrito no se lee igual", text);
}

template <typename Record>
std::optional<Record> member(const boost::json::object& object, const char* key, const char* name)
{
    const boost::json::value* tree = object.if_contains(key);
    if (!tree) return std::nullopt;
    std::optional<Record> record = fuzz::decodeRecord<Record>(*tree);
    if (record) fuzz::checkRoundTrip(*record, name);
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<boost::json::value> tree = fuzz::parseTree(fuzz::asText(data, size));
    if (!tree || !tree->is_object()) return 0;
    const boost::json::object& object = tree->as_object();

    const auto manifest = member<HashManifest>(object, "manifest", "HashManifest");
    const auto signature = member<VendorSignature>(object, "signature", "VendorSignature");
    const auto allowlist = member<VendorAllowlist>(object, "allowlist", "VendorAllowlist");
    const auto rotation = member<VendorKeyRotation>(object, "rotation", "VendorKeyRotation");
    using InstalledVersions = std::map<std::string, std::int64_t>;
    if (const boost::json::value* versions = object.if_contains("installedVersions")) {
        if (const auto read = fuzz::attempt([&] { return readJSON<InstalledVersions>(*versions); })) {
            const boost::json::value written = toJSONTree(*read);
            const auto again = fuzz::readBack([&] { return readJSON<InstalledVersions>(written); },
                                              "las versiones instaladas escritas no se leen", MirvaloJSON::encode(written));
            fuzz::check(again == *read, "las versiones instaladas escritas se leen distintas");
        }
    }
    std::optional<std::int64_t> installed;
    if (const boost::json::value* value = object.if_contains("installed"); value && value->is_int64())
        installed = value->as_int64();
    const boost::json::value* allowDowngrade = object.if_contains("allowDowngrade");

    if (signature) checkBase64(signature->signature);
    if (allowlist) {
        for (const VendorKey& key : allowlist->keys) {
            checkBase64(key.publicKey);
            fuzz::check(allowlist->key(key.keyId) != nullptr, "una clave de la lista no se encuentra");
        }
    }

    const VendorVerification verification(std::make_shared<StandInAlgorithm>(),
                                          [] { return Date(std::chrono::seconds(1767225600)); });
    if (manifest && signature && allowlist) {
        const std::string manifestData = MirvaloJSON::encode(object.at("manifest"));
        const auto findings = verification.verify(manifestData, *manifest, *signature, *allowlist, installed,
                                                  allowDowngrade && allowDowngrade->is_bool() && allowDowngrade->as_bool());
        for (const VendorVerificationError& finding : findings) fuzz::check(!finding.description().empty(), "hallazgo sin texto");
    }
    if (rotation && allowlist) {
        const auto outcome = verification.applyRotation(*rotation, *allowlist);
        if (const auto* accepted = std::get_if<VendorAllowlist>(&outcome)) {
            fuzz::check(*accepted == rotation->newAllowlist, "la rotación aceptada no es la recibida");
            fuzz::check(accepted->revision > allowlist->revision, "rotación aceptada sin revisión mayor");
        }
    }
    return 0;
}
