#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "MirvaloCodeSign/BundleVerifier.h"
#include "MirvaloPlatform/CodeSigning.h"
#include "MirvaloProtocol/Error.h"

namespace mirvalo {

class XPCCredentials;

// The operating system's code-signature gate ("gate SO"): a program is trusted only when
// its signature is valid, anchored at a trusted anchor, and made by a team whose Team ID is
// in the allowlist. Every check is made afresh; nothing is cached, and any thread may check.
//
// The checks use the code-signing services over the trust file fixed when the system was
// built (`systemCodeSigning()`); tests hand in services over a trust file of their own.
class CodeSignVerifier final : public BundleVerifier {
public:
    // The gate's failures. `path` is a file path, "pid <n>" for a running process, or the
    // label a caller gave.
    class CodeSignError : public Error {
    public:
        enum class Kind { signatureInvalid, teamMissing, teamNotAllowed };

        // "gate SO: firma inválida o no anclada a la raíz de confianza en <path> (<status>)"
        static CodeSignError signatureInvalid(std::string path, std::int32_t status);
        // "gate SO: sin Team ID (¿ad-hoc?) en <path>"
        static CodeSignError teamMissing(std::string path);
        // "gate SO: Team ID '<team>' fuera de la allowlist en <path>"
        static CodeSignError teamNotAllowed(std::string path, std::string team);

        Kind kind() const noexcept { return kind_; }
        const std::string& path() const noexcept { return path_; }
        // The code-signing status (signatureInvalid only, else 0).
        std::int32_t status() const noexcept { return status_; }
        // The Team ID found (teamNotAllowed only, else empty).
        const std::string& team() const noexcept { return team_; }

    private:
        CodeSignError(std::string description, Kind kind, std::string path, std::int32_t status, std::string team);

        Kind kind_;
        std::string path_;
        std::int32_t status_;
        std::string team_;
    };

    // The services over the build's trust file of anchors.
    static const CodeSigning& systemCodeSigning();

    explicit CodeSignVerifier(std::vector<std::string> teamIds, CodeSigning codeSigning = systemCodeSigning());

    const std::vector<std::string>& teamIds() const noexcept { return teamIds_; }

    // The check of one piece of code on disk, in this order: the validity of its signature,
    // which always requires an anchored certificate (signatureInvalid with the status), its
    // Team ID (teamMissing), and that Team ID in `allowedTeamIds`, compared exactly
    // (teamNotAllowed). Gives the Team ID. `path` only names the code in the errors.
    static std::string check(const StaticCode& code, const std::string& path,
                             const std::vector<std::string>& allowedTeamIds);

    // The check of the file at `file`; one that cannot be opened fails with signatureInvalid.
    static std::string verifyExecutable(const std::filesystem::path& file, const std::vector<std::string>& allowedTeamIds,
                                        const CodeSigning& codeSigning = systemCodeSigning());

    // The check of the running process `pid`, named "pid <pid>" in the errors. A process
    // that has ended, or ends before its image has been read, fails with signatureInvalid.
    static std::string verifyPid(pid_t pid, const std::vector<std::string>& allowedTeamIds,
                                 const CodeSigning& codeSigning = systemCodeSigning());

    // The same for the process that a message's or a connection's credentials name, through
    // the pidfd the kernel handed out with them where there is one.
    static std::string verifyProcess(const XPCCredentials& process, const std::vector<std::string>& allowedTeamIds,
                                     const CodeSigning& codeSigning = systemCodeSigning());

    // The check of every executable that the manifest names, against `teamIds()`: the
    // distinct paths of all its platform keys in ascending order, each under the bundle
    // folder; a path where no file exists is passed over; the first failure is thrown.
    void verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const override;

private:
    std::vector<std::string> teamIds_;
    CodeSigning codeSigning_;
};

} // namespace mirvalo
