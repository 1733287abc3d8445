/*
 * Decides whether code on disk or in a running process carries a valid signature from an allowed
 * team, and throws a CodeSignError when it does not. Every route ends in check(): files are opened
 * as static code first, while processes are resolved to a guest and then to that guest's static
 * code by verifyGuest(). verify() applies the file route to the executables of a bundle, using the
 * verifier's own team list and services. The static entry points take both as arguments, and share
 * only the services object that systemCodeSigning() builds once.
 */
#include "MirvaloCodeSign/CodeSignVerifier.h"

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/XPCMessage.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloVendor/Ed25519Algorithm.h"

#ifndef MIRVALO_CODESIGN_ANCHORS_FILE
#error "MIRVALO_CODESIGN_ANCHORS_FILE names the trust file of the anchors; the build sets it"
#endif

namespace mirvalo {

namespace {

// Stands in for a file path in the errors about a process.
std::string pidPath(pid_t pid)
{
    return "pid " + std::to_string(pid);
}

// The check of a running process, once the platform has named it.
std::string verifyGuest(const CodeSignResult<GuestCode>& guest, const std::string& path,
                        const std::vector<std::string>& allowedTeamIds, const CodeSigning& codeSigning)
{
    // Failing to find the process and failing to reach its code raise the same kind of error; only
    // the status tells them apart.
    if (!guest.ok()) throw CodeSignVerifier::CodeSignError::signatureInvalid(path, static_cast<std::int32_t>(guest.status()));
    const CodeSignResult<StaticCode> code = codeSigning.staticCode(guest.value());
    if (!code.ok()) throw CodeSignVerifier::CodeSignError::signatureInvalid(path, static_cast<std::int32_t>(code.status()));
    return CodeSignVerifier::check(code.value(), path, allowedTeamIds);
}

} // namespace

CodeSignVerifier::CodeSignError::CodeSignError(std::string description, Kind kind, std::string path,
                                               std::int32_t status, std::string team)
    : Error(std::move(description)), kind_(kind), path_(std::move(path)), status_(status), team_(std::move(team))
{
}

CodeSignVerifier::CodeSignError CodeSignVerifier::CodeSignError::signatureInvalid(std::string path, std::int32_t status)
{
    // The text is formatted before `path` is moved into the error; the other order would print a
    // moved-from string.
    std::string description =
        fmt::format("gate SO: firma inválida o no anclada a la raíz de confianza en {} ({})", path, status);
    return CodeSignError(std::move(description), Kind::signatureInvalid, std::move(path), status, {});
}

CodeSignVerifier::CodeSignError CodeSignVerifier::CodeSignError::teamMissing(std::string path)
{
    std::string description = fmt::format("gate SO: sin Team ID (¿ad-hoc?) en {}", path);
    // Status 0 and an empty team mark the fields that have no meaning for this kind.
    return CodeSignError(std::move(description), Kind::teamMissing, std::move(path), 0, {});
}

CodeSignVerifier::CodeSignError CodeSignVerifier::CodeSignError::teamNotAllowed(std::string path, std::string team)
{
    std::string description = fmt::format("gate SO: Team ID '{}' fuera de la allowlist en {}", team, path);
    return CodeSignError(std::move(description), Kind::teamNotAllowed, std::move(path), 0, std::move(team));
}

const CodeSigning& CodeSignVerifier::systemCodeSigning()
{
    // Built on first use, and the language makes concurrent first calls wait for one
    // initialisation. Later calls get the same object, so the reference stays usable as a default
    // argument.
    static const CodeSigning services(MIRVALO_CODESIGN_ANCHORS_FILE, std::make_shared<Ed25519Algorithm>());
    return services;
}

CodeSignVerifier::CodeSignVerifier(std::vector<std::string> teamIds, CodeSigning codeSigning)
    : teamIds_(std::move(teamIds)), codeSigning_(std::move(codeSigning))
{
}

std::string CodeSignVerifier::check(const StaticCode& code, const std::string& path,
                                    const std::vector<std::string>& allowedTeamIds)
{
    // The validity check always holds the code to the anchored requirement; the signing
    // information (the Team ID) comes from the signature it has just found valid.
    const CodeValidity validity = code.checkValidity();
    // Must come first: the Team ID means something only once the signature that carries it has
    // been found valid.
    if (!validity.valid()) throw CodeSignError::signatureInvalid(path, static_cast<std::int32_t>(validity.status));
    if (!validity.teamIdentifier) throw CodeSignError::teamMissing(path);
    const std::string& team = *validity.teamIdentifier;
    // An empty allowlist refuses every team, since the search then finds nothing.
    if (std::find(allowedTeamIds.begin(), allowedTeamIds.end(), team) == allowedTeamIds.end())
        throw CodeSignError::teamNotAllowed(path, team);
    // Returns a copy, because `team` refers into the local `validity`.
    return team;
}

std::string CodeSignVerifier::verifyExecutable(const std::filesystem::path& file,
                                               const std::vector<std::string>& allowedTeamIds,
                                               const CodeSigning& codeSigning)
{
    const CodeSignResult<StaticCode> code = codeSigning.staticCode(file);
    if (!code.ok()) throw CodeSignError::signatureInvalid(file.string(), static_cast<std::int32_t>(code.status()));
    return check(code.value(), file.string(), allowedTeamIds);
}

std::string CodeSignVerifier::verifyPid(pid_t pid, const std::vector<std::string>& allowedTeamIds,
                                        const CodeSigning& codeSigning)
{
    return verifyGuest(codeSigning.guest(pid), pidPath(pid), allowedTeamIds, codeSigning);
}

std::string CodeSignVerifier::verifyProcess(const XPCCredentials& process, const std::vector<std::string>& allowedTeamIds,
                                            const CodeSigning& codeSigning)
{
    // Resolved once and passed on, so the label and the check concern the same process.
    const CodeSignResult<GuestCode> guest = codeSigning.guest(process);
    // Chosen before verifyGuest() can throw, as the error needs it. A resolved guest with pid 42
    // gives "pid 42"; if resolving fails, the credentials' own pid is used, and without one the
    // label is "pid ?".
    const std::string path = guest.ok() ? pidPath(guest.value().pid())
                             : process.pid() ? pidPath(*process.pid())
                                             : std::string("pid ?");
    return verifyGuest(guest, path, allowedTeamIds, codeSigning);
}

void CodeSignVerifier::verify(const std::filesystem::path& bundle, const ServiceManifest& manifest) const
{
    // The set drops duplicates and sorts: two platform keys that both name "bin/a" lead to one
    // check, and the first failure reported does not depend on the manifest's order.
    std::set<std::string> paths;
    for (const auto& [platformKey, path] : manifest.executables) paths.insert(path);
    for (const std::string& path : paths) {
        const std::filesystem::path file = ApplicationPaths::appendingComponent(bundle, path);
        // Whether the executable the agent will run exists is the bundle loader's check.
        std::error_code error;
        // The overload with an error code does not throw for a missing file. Only not_found is
        // skipped; other failures, such as a folder that may not be searched, give another type
        // and go on to the signature check.
        if (std::filesystem::status(file, error).type() == std::filesystem::file_type::not_found) continue;
        // The Team ID returned is not needed here; a failure leaves the loop as an exception, so
        // later paths are not checked.
        verifyExecutable(file, teamIds_, codeSigning_);
    }
}

} // namespace mirvalo
