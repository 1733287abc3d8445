#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/VendorRecords.h"
#include "MirvaloProtocol/VendorVerification.h"
#include "MirvaloVendor/Ed25519KeyPair.h"

// A sealed bundle carries in "vendor" a manifest listing the SHA-256 of every other regular
// file of the folder, and a detached Ed25519 signature over the manifest's exact bytes.
// Stateless operations; any thread may call them, a call of the blocking pool included. The
// files are hashed side by side by the calling thread and calls of the process-wide blocking
// pool, each read a piece at a time, and every outcome is the one of checking the files one by
// one in manifest order.
namespace mirvalo::BundleSeal {

inline constexpr const char* vendorDir = "vendor";
inline constexpr const char* manifestFile = "vendor/manifest.json";
inline constexpr const char* signatureFile = "vendor/manifest.sig";

// Why a seal was refused or could not be made. Platform failures (SystemError) pass through
// beside these.
class SealError : public Error {
public:
    enum class Kind { unreadableManifest, fileMissing, hashMismatch, unexpectedFile, notRegularFile, verification };

    static SealError unreadableManifest(std::string errorText);
    static SealError fileMissing(std::string path);
    static SealError hashMismatch(std::string path);
    static SealError unexpectedFile(std::string path);
    static SealError notRegularFile(std::string path);
    static SealError verification(std::vector<VendorVerificationError> findings);

    Kind kind() const noexcept { return kind_; }
    // The relative path, or for `unreadableManifest` the underlying error's text.
    const std::string& payload() const noexcept { return payload_; }
    // The findings of a `verification` failure, in order.
    const std::vector<VendorVerificationError>& findings() const noexcept { return findings_; }

    friend bool operator==(const SealError& a, const SealError& b)
    {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_ && a.findings_ == b.findings_;
    }

private:
    SealError(Kind kind, std::string payload, std::vector<VendorVerificationError> findings, std::string description);

    Kind kind_;
    std::string payload_;
    std::vector<VendorVerificationError> findings_;
};

// The relative paths ("a/b.txt") of the bundle's regular files outside "vendor", in the order
// of the Unicode scalars of their NFC forms. Fails with `notRegularFile` for a link or any
// other kind of entry, and with SystemError when an entry's attributes cannot be read or its
// name is not UTF-8. What cannot be listed is left out; an unopenable folder gives no paths.
std::vector<std::string> contentEntries(const std::filesystem::path& bundle);

// Hashes the bundle and writes "vendor/manifest.json" (the canonical JSON of the manifest)
// and "vendor/manifest.sig" (its signature by `keyPair`); returns the manifest written.
// Nothing is written before every file was hashed and the manifest signed.
HashManifest seal(const std::filesystem::path& bundle, std::string artifactId, HashManifest::ArtifactType artifactType,
                  std::string version, std::int64_t monotonicVersion, Date expires, const Ed25519KeyPair& keyPair,
                  std::optional<std::map<std::string, std::string>> metadata = std::nullopt);

// Checks the seal: the manifest and signature decode, the vendor checks pass, every listed
// file is present and has its digest, no other file is present. Returns the manifest; the
// first failure is thrown. Listed files are opened beneath the bundle folder without
// following any link. Only reads.
HashManifest verify(const std::filesystem::path& bundle, const VendorVerification& verification,
                    const VendorAllowlist& allowlist, std::optional<std::int64_t> installedMonotonic,
                    bool allowDowngrade);

} // namespace mirvalo::BundleSeal
