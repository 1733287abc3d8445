#pragma once

// The records with which a vendor vouches for an artifact (its seal and the detached
// signature) and with which the platform decides which vendor keys it trusts (the allowlist
// and its signed rotation).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo {

// The seal of one artifact: its files with their SHA-256 digests, its identity, version,
// anti-rollback counter and expiry.
struct HashManifest {
    enum class ArtifactType { service, platform };

    struct FileEntry {
        std::string path;   // relative to the artifact's root folder
        std::string sha256; // 64 lower-case hexadecimal digits

        static FileEntry decode(const boost::json::value& tree, const std::string& path = {});
        boost::json::value toJSON() const;
        friend bool operator==(const FileEntry&, const FileEntry&) = default;
    };

    std::string artifactId;
    ArtifactType artifactType = ArtifactType::service;
    std::string version;
    std::int64_t monotonicVersion = 0; // must never go down between installs of one artifact id
    Date expires;                      // valid only strictly before this point
    std::vector<FileEntry> files;
    std::optional<std::map<std::string, std::string>> metadata; // free vendor data, never interpreted

    // "service" or "platform".
    static const char* text(ArtifactType type) noexcept;
    static std::optional<ArtifactType> artifactTypeFromText(std::string_view text) noexcept;

    static HashManifest decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const HashManifest&, const HashManifest&) = default;
};

// A detached Ed25519 signature, naming the allowlist key that made it.
struct VendorSignature {
    static constexpr std::string_view ed25519 = "ed25519";

    std::string keyId;
    std::string algorithm; // must be exactly `ed25519`
    std::string signature; // standard base64 of the 64-byte signature

    static VendorSignature decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const VendorSignature&, const VendorSignature&) = default;
};

struct VendorKey {
    std::string keyId;
    std::string publicKey; // standard base64 of the 32-byte raw Ed25519 public key

    static VendorKey decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const VendorKey&, const VendorKey&) = default;
};

// The trusted vendor keys. Key ids need not be unique: a lookup takes the first entry.
struct VendorAllowlist {
    std::int64_t revision = 0;
    std::vector<VendorKey> keys;

    // The first key, in list order, whose id equals `keyId` exactly.
    const VendorKey* key(std::string_view keyId) const noexcept;

    // The canonical JSON of the allowlist: the bytes a rotation's signature covers.
    // Throws EncodingError as the encoder does.
    std::string signingPayload() const;

    static VendorAllowlist decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const VendorAllowlist&, const VendorAllowlist&) = default;
};

// A new allowlist, signed with a key of the allowlist in force over the new allowlist's
// canonical JSON.
struct VendorKeyRotation {
    VendorAllowlist newAllowlist;
    VendorSignature signature;

    static VendorKeyRotation decode(const boost::json::value& tree, const std::string& path = {});
    boost::json::value toJSON() const;
    friend bool operator==(const VendorKeyRotation&, const VendorKeyRotation&) = default;
};

} // namespace mirvalo
