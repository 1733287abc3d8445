/*
 * Maps the vendor records to and from JSON trees. Each decode wraps its tree in a RecordReader,
 * which takes the members by name, and the matching toJSON writes the same names back, so the two
 * must change together. Nested records go through their own pair: a rotation holds an allowlist,
 * which holds keys. The encoded form of an allowlist is also what gets signed, so its toJSON
 * shapes signed bytes as well as storage.
 */
#include "MirvaloProtocol/VendorRecords.h"

#include <boost/json.hpp>

#include "MirvaloProtocol/JSONRecord.h"

namespace mirvalo {

HashManifest::FileEntry HashManifest::FileEntry::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    // The braces fill the fields in declaration order and evaluate left to right. Both are
    // strings, so reordering the fields in the struct would still compile and silently swap path
    // and digest.
    return {reader.required<std::string>("path"), reader.required<std::string>("sha256")};
}

boost::json::value HashManifest::FileEntry::toJSON() const
{
    boost::json::object object;
    putJSON(object, "path", path);
    putJSON(object, "sha256", sha256);
    return object;
}

const char* HashManifest::text(ArtifactType type) noexcept
{
    // Any value other than platform comes out as "service".
    return type == ArtifactType::platform ? "platform" : "service";
}

std::optional<HashManifest::ArtifactType> HashManifest::artifactTypeFromText(std::string_view text) noexcept
{
    // The match is exact and case-sensitive: "Service" gives nullopt, which decode turns into a
    // DecodingError.
    if (text == "service") return ArtifactType::service;
    if (text == "platform") return ArtifactType::platform;
    return std::nullopt;
}

HashManifest HashManifest::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    HashManifest manifest;
    manifest.artifactId = reader.required<std::string>("artifactId");
    const std::string type = reader.required<std::string>("artifactType");
    const auto artifactType = artifactTypeFromText(type);
    // The type is read as plain text first so that an unknown word fails with the member's own
    // path and the word itself in the message.
    if (!artifactType)
        throw DecodingError(reader.pathOf("artifactType"),
                            "tipo de artefacto desconocido '" + type + "' (se espera service o platform)");
    manifest.artifactType = *artifactType;
    manifest.version = reader.required<std::string>("version");
    manifest.monotonicVersion = reader.required<std::int64_t>("monotonicVersion");
    manifest.expires = reader.required<Date>("expires");
    manifest.files = reader.required<std::vector<FileEntry>>("files");
    // The one member read as optional; the others are read as required.
    manifest.metadata = reader.optional<std::map<std::string, std::string>>("metadata");
    return manifest;
}

boost::json::value HashManifest::toJSON() const
{
    boost::json::object object;
    putJSON(object, "artifactId", artifactId);
    putJSON(object, "artifactType", text(artifactType));
    putJSON(object, "version", version);
    putJSON(object, "monotonicVersion", monotonicVersion);
    putJSON(object, "expires", expires);
    putJSON(object, "files", files);
    putJSON(object, "metadata", metadata);
    return object;
}

VendorSignature VendorSignature::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    return {reader.required<std::string>("keyId"), reader.required<std::string>("algorithm"),
            reader.required<std::string>("signature")};
}

boost::json::value VendorSignature::toJSON() const
{
    boost::json::object object;
    putJSON(object, "keyId", keyId);
    putJSON(object, "algorithm", algorithm);
    putJSON(object, "signature", signature);
    return object;
}

VendorKey VendorKey::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    return {reader.required<std::string>("keyId"), reader.required<std::string>("publicKey")};
}

boost::json::value VendorKey::toJSON() const
{
    boost::json::object object;
    putJSON(object, "keyId", keyId);
    putJSON(object, "publicKey", publicKey);
    return object;
}

// Scans from the front, so of two entries with the same id the later one is never reached. The
// pointer refers into `keys` and stops being valid when that vector is changed or destroyed;
// nullptr means no match.
const VendorKey* VendorAllowlist::key(std::string_view keyId) const noexcept
{
    for (const VendorKey& entry : keys)
        if (entry.keyId == keyId) return &entry;
    return nullptr;
}

std::string VendorAllowlist::signingPayload() const
{
    // Renaming, adding or dropping a member in toJSON, here or in VendorKey, changes these bytes,
    // and rotation signatures made over the earlier form no longer verify.
    return MirvaloJSON::encode(toJSON());
}

VendorAllowlist VendorAllowlist::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    return {reader.required<std::int64_t>("revision"), reader.required<std::vector<VendorKey>>("keys")};
}

boost::json::value VendorAllowlist::toJSON() const
{
    boost::json::object object;
    putJSON(object, "revision", revision);
    putJSON(object, "keys", keys);
    return object;
}

VendorKeyRotation VendorKeyRotation::decode(const boost::json::value& tree, const std::string& path)
{
    RecordReader reader(tree, path);
    return {reader.required<VendorAllowlist>("newAllowlist"), reader.required<VendorSignature>("signature")};
}

boost::json::value VendorKeyRotation::toJSON() const
{
    boost::json::object object;
    putJSON(object, "newAllowlist", newAllowlist);
    putJSON(object, "signature", signature);
    return object;
}

} // namespace mirvalo
