/*
 * Holds the vendor allowlist and the highest installed version of each artifact, in memory and as
 * two files in one folder. Loading builds the object from these files; afterwards `lock_` guards
 * both records. Gates take a copy under the lock and check seals outside it, so a long check does
 * not block a rotation. A rotation and an approved downgrade fail when their write fails, while an
 * ordinary commit logs the failure and goes on.
 */
#include "mirvalo_agentd/trust/VendorTrust.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/Folders.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519Algorithm.h"

#include <variant>

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

// Access for the owner alone.
constexpr mode_t folderMode = 0700;

std::string errorText(const std::exception& error)
{
    // A decoding error can also tell where in the document it arose, which `what()` is not relied
    // on to include.
    if (const auto* decoding = dynamic_cast<const DecodingError*>(&error)) return decoding->describeWithPath();
    return error.what();
}

// The installed versions on disk; anything unreadable means nothing is installed yet.
std::map<std::string, std::int64_t> readInstalled(const fs::path& file)
{
    try {
        return readJSON<std::map<std::string, std::int64_t>>(MirvaloJSON::parse(readWholeFile(file)));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

// ---- TrustError ------------------------------------------------------------------------

VendorTrust::TrustError VendorTrust::TrustError::artifactMismatch(std::string_view sealed, std::string_view manifest)
{
    return TrustError(Kind::artifactMismatch,
                      "el sello es de '" + std::string(sealed) + "' pero el manifest declara '" + std::string(manifest) + "'");
}

VendorTrust::TrustError VendorTrust::TrustError::versionMismatch(std::string_view sealed, std::string_view manifest)
{
    return TrustError(Kind::versionMismatch,
                      "el sello es v" + std::string(sealed) + " pero el manifest declara v" + std::string(manifest));
}

VendorTrust::TrustError VendorTrust::TrustError::wrongArtifactType(HashManifest::ArtifactType sealed)
{
    return TrustError(Kind::wrongArtifactType,
                      "artifactType '" + std::string(HashManifest::text(sealed)) + "' no es el esperado para esta operación");
}

VendorTrust::TrustError VendorTrust::TrustError::rotationRejected(VendorVerificationError finding)
{
    // The text is built first because the next line moves `finding` away.
    std::string description = "rotación rechazada: " + finding.description();
    return TrustError(Kind::rotationRejected, std::move(description), std::move(finding));
}

// ---- VendorTrust -----------------------------------------------------------------------

std::shared_ptr<VendorTrust> VendorTrust::loadIfProvisioned(const fs::path& root, Logger logger, VendorVerification::Clock now)
{
    const fs::path directory = root / folderName;

    std::string allowlistText;
    try {
        // A failed read gives null, meaning no vendor trust. Text that was read but does not
        // decode is a different case below: the object still exists, with an empty allowlist.
        allowlistText = readWholeFile(directory / allowlistName);
    } catch (const std::exception&) {
        return nullptr;
    }

    VendorAllowlist allowlist;
    try {
        allowlist = VendorAllowlist::decode(MirvaloJSON::parse(allowlistText));
    } catch (const std::exception& error) {
        logger.critical("vendor/allowlist.json ilegible: " + errorText(error) + " — gate vendor sin raíz");
        // Replaced by a fresh list so that no keys are in force, and the caller still gets a gate
        // rather than null.
        allowlist = VendorAllowlist{};
    }

    std::map<std::string, std::int64_t> installed = readInstalled(directory / installedName);

    VendorVerification verification(std::make_shared<Ed25519Algorithm>(), std::move(now));
    return std::make_shared<VendorTrust>(directory, std::move(logger), std::move(verification), std::move(allowlist),
                                         std::move(installed));
}

// `installed_` is filled entry by entry because its type differs from the parameter's: it can be
// searched by string_view without building a string.
VendorTrust::VendorTrust(fs::path directoryURL, Logger logger, VendorVerification verification, VendorAllowlist allowlist,
                         std::map<std::string, std::int64_t> installed)
    : directoryURL_(std::move(directoryURL)),
      logger_(std::move(logger)),
      verification_(std::move(verification)),
      allowlist_(std::move(allowlist)),
      installed_(installed.begin(), installed.end())
{
}

VendorAllowlist VendorTrust::allowlist() const
{
    std::lock_guard guard(lock_);
    return allowlist_;
}

VendorTrust::Snapshot VendorTrust::snapshot(std::string_view artifactId) const
{
    // Both parts are read under one lock, so the list and the version belong to the same moment
    // even if a rotation or commit runs alongside.
    std::lock_guard guard(lock_);
    Snapshot result{allowlist_, std::nullopt};
    result.installedMonotonic = installedLocked(artifactId);
    return result;
}

// Takes no lock itself; the caller must already hold `lock_`.
std::optional<std::int64_t> VendorTrust::installedLocked(std::string_view artifactId) const
{
    if (const auto found = installed_.find(artifactId); found != installed_.end()) return found->second;
    return std::nullopt;
}

void VendorTrust::applyRotation(const VendorKeyRotation& rotation)
{
    std::string notice;
    {
        // Held from the judgement to the assignment, disk write included. Otherwise two rotations
        // could both be judged against the same list, and the second would overwrite the first.
        std::lock_guard guard(lock_);
        // Judged against the list in force, never against the one it brings.
        auto outcome = verification_.applyRotation(rotation, allowlist_);
        if (auto* finding = std::get_if<VendorVerificationError>(&outcome))
            throw TrustError::rotationRejected(std::move(*finding));
        VendorAllowlist accepted = std::get<VendorAllowlist>(std::move(outcome));

        // Disk first: memory follows only a write that went through, so the two never disagree.
        const std::string text = MirvaloJSON::encode(accepted.toJSON());
        Folders::create(directoryURL_, folderMode);
        AtomicFile::write(text, directoryURL_ / allowlistName);
        allowlist_ = std::move(accepted);

        // Reads, for example, "revision 4 (k1, k2)". The text is put together under the lock
        // because it reads `allowlist_`, and logged after the lock is released.
        notice = "allowlist vendor rotada a revision " + std::to_string(allowlist_.revision) + " (";
        for (std::size_t index = 0; index < allowlist_.keys.size(); ++index)
            notice += (index == 0 ? "" : ", ") + allowlist_.keys[index].keyId;
        notice += ")";
    }
    logger_.notice(notice);
}

HashManifest VendorTrust::verifyPlatformBundle(const fs::path& bundle) const
{
    // The seal check runs on a copy, outside the lock; the rollback check is this gate's own,
    // against the record of the sealed id.
    HashManifest sealed = BundleSeal::verify(bundle, verification_, allowlist(), std::nullopt, /*allowDowngrade=*/false);
    if (sealed.artifactType != HashManifest::ArtifactType::platform) throw TrustError::wrongArtifactType(sealed.artifactType);

    std::optional<std::int64_t> installed;
    {
        std::lock_guard guard(lock_);
        installed = installedLocked(sealed.artifactId);
    }
    // With 7 recorded, a sealed 6 is refused and a sealed 7 passes. An id without a record has
    // nothing to fall below. Nothing is recorded here.
    if (installed && sealed.monotonicVersion < *installed)
        throw BundleSeal::SealError::verification({VendorVerificationError::downgrade(*installed, sealed.monotonicVersion)});
    return sealed;
}

void VendorTrust::commitInstalled(const std::string& artifactId, std::int64_t monotonic)
{
    std::lock_guard guard(lock_);
    // Commits only raise the number: with 7 recorded, 5 or 7 returns without touching the disk,
    // and 9 is stored and written.
    if (const auto found = installed_.find(artifactId); found != installed_.end() && found->second >= monotonic) return;
    installed_[artifactId] = monotonic;
    // Memory keeps the new number even if this write fails, so the running process already refuses
    // older versions. Each write covers the whole map, so the next one that succeeds includes it.
    persistInstalled();
}

void VendorTrust::setInstalledForApprovedDowngrade(const std::string& artifactId,
                                                   std::optional<std::int64_t> monotonic)
{
    std::lock_guard guard(lock_);
    // Unlike `commitInstalled`, this may lower or remove a number, so the old map is kept to go
    // back to.
    const auto kept = installed_;
    if (monotonic) {
        installed_[artifactId] = *monotonic;
    } else {
        // Without a number the id is forgotten, and the next version committed for it is stored
        // whatever its value.
        installed_.erase(artifactId);
    }
    try {
        writeInstalled();
    } catch (...) {
        // Restored before rethrowing, so a caller that sees the error finds the versions in memory
        // as they were.
        installed_ = kept;
        throw;
    }
}

// Writes the whole map as one object, such as {"a": 7, "b": 2}. Both callers are reached with
// `lock_` held, which keeps the map still during the loop and the writes in order.
void VendorTrust::writeInstalled() const
{
    boost::json::object document;
    for (const auto& [artifactId, monotonic] : installed_) document[artifactId] = monotonic;
    const std::string text = MirvaloJSON::encode(boost::json::value(std::move(document)));
    Folders::create(directoryURL_, folderMode);
    AtomicFile::write(text, directoryURL_ / installedName);
}

void VendorTrust::persistInstalled()
{
    try {
        writeInstalled();
    } catch (const std::exception& error) {
        logger_.error("no se pudo persistir vendor/installed.json: " + errorText(error));
    }
}

} // namespace mirvalo
