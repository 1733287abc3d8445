#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/VendorRecords.h"
#include "MirvaloProtocol/VendorVerification.h"
#include "MirvaloRuntime/Logger.h"

namespace mirvalo {

// The agent's one vendor-trust object: the vendor key allowlist in force and, per artifact
// id, the highest monotonic version ever accepted. Both are read from the "vendor" folder of
// the data root once, at load; later changes on disk made by others are not seen. Shared by
// every component that admits artifacts (discovery, installer, updaters) and safe to call
// from any thread: one lock guards the allowlist and the installed versions, is held while
// "vendor/installed.json" is written and never across a seal check.
class VendorTrust {
public:
    // Why the gate refused an artifact whose seal itself verified.
    class TrustError : public Error {
    public:
        enum class Kind { artifactMismatch, versionMismatch, wrongArtifactType, rotationRejected };

        // "el sello es de '<sealed>' pero el manifest declara '<manifest>'"
        static TrustError artifactMismatch(std::string_view sealed, std::string_view manifest);
        // "el sello es v<sealed> pero el manifest declara v<manifest>"
        static TrustError versionMismatch(std::string_view sealed, std::string_view manifest);
        // "artifactType '<type>' no es el esperado para esta operación"
        static TrustError wrongArtifactType(HashManifest::ArtifactType sealed);
        // "rotación rechazada: <the finding's text>"
        static TrustError rotationRejected(VendorVerificationError finding);

        Kind kind() const noexcept { return kind_; }
        // Why a rotation was refused; only `rotationRejected` carries one.
        const std::optional<VendorVerificationError>& finding() const noexcept { return finding_; }

    private:
        TrustError(Kind kind, std::string description, std::optional<VendorVerificationError> finding = std::nullopt)
            : Error(std::move(description)), kind_(kind), finding_(std::move(finding))
        {
        }

        Kind kind_;
        std::optional<VendorVerificationError> finding_;
    };

    // What a seal check needs, read together under the lock.
    struct Snapshot {
        VendorAllowlist allowlist;
        std::optional<std::int64_t> installedMonotonic; // none: this artifact was never installed
    };

    static constexpr const char* folderName = "vendor";
    static constexpr const char* allowlistName = "allowlist.json";
    static constexpr const char* installedName = "installed.json";

    // The trust of the data root `root`, or nothing when "vendor/allowlist.json" cannot be read
    // (absent or any read error): the gate is not provisioned. An allowlist that does not
    // decode is logged at critical and replaced by the empty allowlist, so the gate exists but
    // accepts no signature. A missing or broken "vendor/installed.json" means nothing is
    // installed yet. Never fails otherwise. Seals are checked against `now` (whole seconds).
    static std::shared_ptr<VendorTrust> loadIfProvisioned(const std::filesystem::path& root, Logger logger,
                                                          VendorVerification::Clock now = VendorVerification::systemNow);

    VendorTrust(std::filesystem::path directoryURL, Logger logger, VendorVerification verification,
                VendorAllowlist allowlist, std::map<std::string, std::int64_t> installed);

    VendorTrust(const VendorTrust&) = delete;
    VendorTrust& operator=(const VendorTrust&) = delete;

    // The folder "vendor" under the data root.
    const std::filesystem::path& directoryURL() const noexcept { return directoryURL_; }
    // The Ed25519 checks with the trust's clock; never changes.
    const VendorVerification& verification() const noexcept { return verification_; }

    // A copy of the allowlist in force.
    VendorAllowlist allowlist() const;
    // A copy of the allowlist and the installed version of one artifact id, taken in one step.
    Snapshot snapshot(std::string_view artifactId) const;

    // Replaces the allowlist in force with the rotation's new one when the rotation is judged
    // good against the allowlist in force (VendorVerification::applyRotation: a strictly higher
    // revision, then the signature of one of the current keys over the canonical JSON of the
    // new allowlist). A refusal fails with TrustError::rotationRejected carrying the finding.
    // An accepted list is first written, compact, to "vendor/allowlist.json" (the folder made
    // when missing, the previous content kept as "allowlist.json.bak") and only then put in
    // force; a failed write passes its error on and leaves memory and disk as they were.
    // Logged at notice with the new revision and key ids. Blocking: the write is synced.
    void applyRotation(const VendorKeyRotation& rotation);

    // Checks a staged platform artifact (a ".mirvaloplatform" folder) against the allowlist in
    // force and returns its seal: the seal must verify (no installed version is handed to that
    // check), name a platform artifact, and its monotonic version must not be below the one
    // recorded for the sealed artifact id (an equal one passes). Fails with
    // BundleSeal::SealError (a rollback as `verification` with its one downgrade finding),
    // TrustError::wrongArtifactType or the platform's error of a walk that could not finish.
    // Commits nothing. Blocking: it reads and hashes the artifact's files.
    HashManifest verifyPlatformBundle(const std::filesystem::path& bundle) const;

    // Raises the recorded version of `artifactId` to `monotonic`; a lower or equal version
    // changes nothing and writes nothing. A raise rewrites the whole of
    // "vendor/installed.json" (the previous content kept as "installed.json.bak"). Never
    // fails: a failed write is logged at error and the raised value stays in memory, so the
    // gate stays strict, and is written with the next successful commit.
    void commitInstalled(const std::string& artifactId, std::int64_t monotonic);

    // Sets the recorded version of `artifactId` to `monotonic`, lower or not (none drops the record), and writes
    // "vendor/installed.json" at once; a failed write throws and leaves the record as it was. Only an approved
    // downgrade of a service update calls it, right before the downgraded bundle takes the installed one's place
    // (so the next start accepts it), and the rollback of that update, to put the previous value back.
    void setInstalledForApprovedDowngrade(const std::string& artifactId, std::optional<std::int64_t> monotonic);

private:
    // Under `lock_`.
    void persistInstalled();
    void writeInstalled() const;
    std::optional<std::int64_t> installedLocked(std::string_view artifactId) const;

    mutable std::mutex lock_;
    const std::filesystem::path directoryURL_;
    const Logger logger_;
    const VendorVerification verification_;
    VendorAllowlist allowlist_;                        // guarded by lock_
    std::map<std::string, std::int64_t, std::less<>> installed_; // guarded by lock_
};

} // namespace mirvalo
