#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/Task.h"

namespace mirvalo {

class BundleVerifier;
class ConfigManager;
class Supervisor;
class ToolBroker;
class VendorGateVerifier;

// Puts a new service on the device from a zip artifact that the control centre names: downloads it while
// hashing it, checks the digest, unpacks it in a staging folder of its own with checked names and entries,
// loads and verifies the one bundle inside, checks the dependencies against the registered services,
// moves the bundle into "services" with one rename and registers it with the configuration manager, the
// tool broker and the supervisor, starting it when asked.
//
// A plain value that keeps no state between calls; each call runs in its caller's task, and its
// blocking steps (file writes, hashing, unzip, walks, bundle loading) on the pool for blocking calls.
class ServiceInstaller {
public:
    // The installer's closed set of failures; the description is what reaches the control centre.
    class InstallError : public Error {
    public:
        enum class Kind { badParams, downloadFailed, sha256Mismatch, archiveInvalid, alreadyInstalled, rejected,
            dependencyProblem };

        static InstallError badParams(std::string text);           // the text itself
        static InstallError downloadFailed(std::string text);      // "descarga falló: <text>"
        static InstallError sha256Mismatch(std::string expected, std::string actual);
        static InstallError archiveInvalid(std::string text);      // "artefacto inválido: <text>"
        static InstallError alreadyInstalled(std::string id, std::string version);
        static InstallError rejected(std::string text);            // the text itself
        static InstallError dependencyProblem(std::string text);   // "dependencias: <text>"

        Kind kind() const noexcept { return kind_; }

    private:
        InstallError(Kind kind, std::string description);

        Kind kind_;
    };

    struct Parts {
        std::filesystem::path rootURL;
        // Loads staged bundles: the agent's gates, with the vendor gate (when there is one) recording nothing.
        std::shared_ptr<const BundleVerifier> verifier;
        // That vendor gate, which records the version once the bundle is in "services"; none without one.
        std::shared_ptr<const VendorGateVerifier> vendorGate;
        std::shared_ptr<Supervisor> supervisor;
        std::shared_ptr<ConfigManager> configManager;
        std::shared_ptr<ToolBroker> broker;
        Logger logger;
    };

    explicit ServiceInstaller(Parts parts);

    // The bound on a download unless $MIRVALO_ARTIFACT_MAX_BYTES gives another (a positive decimal integer;
    // any other value counts as absent).
    static constexpr std::uint64_t defaultMaxArtifactBytes = std::uint64_t(1) << 30;
    static std::uint64_t maxArtifactBytes();

    // Creates `staging` (with its parents) and fills it: the download of `url` in "artifact.zip", streamed to
    // disk while hashed and bounded by maxArtifactBytes(); its SHA-256 compared with `sha256` taken in lower
    // case; the archive's names checked (no absolute name, no ".." component, "/" and "\" both separating)
    // before it is unpacked into "extracted" by unzip, and the unpacked tree walked, links never followed,
    // for any entry that is neither a regular file nor a folder. Returns the one top-level entry of
    // "extracted" whose name ends with `suffix` (case-sensitive, files and folders alike; other entries are
    // ignored). Throws InstallError, the file system's error of creating `staging` or writing the archive
    // unchanged, or CancelledError. Removes nothing: the caller removes `staging` (removeStaging).
    static Awaitable<std::filesystem::path> stageArtifact(
        std::string url, std::string sha256, std::filesystem::path staging, std::string suffix);

    // Removes a staging folder and everything in it, links never followed, after giving the owner access to
    // every folder in it (an archive may carry folders without it). Errors are ignored. A cancelled caller
    // first does co_await boost::asio::this_coro::throw_if_cancelled(false), so that the removal still runs.
    static Awaitable<void> removeStaging(std::filesystem::path staging);

    // Installs the service of the artifact at `url` in "staging/install-<uuid>", removed on every way out.
    // Returns {"installed": id, "version", "started": start}: "started" repeats the request. Throws
    // InstallError, the file system's error unchanged, or CancelledError.
    Awaitable<JSONValue> install(std::string url, std::string sha256, bool start) const;

    // The control centre's "service.install" {url, sha256, start?}: "start" counts only as the Boolean true.
    // Params without "url" and "sha256" as strings fail with JSON-RPC -32602 "service.install exige {url,
    // sha256, start?}"; an InstallError becomes -32602 with its description; any other error passes on.
    static Awaitable<JSONValue> handleInstallCommand(std::shared_ptr<const ServiceInstaller> installer, JSONValue params);

private:
    Awaitable<JSONValue> installStaged(std::filesystem::path staging, std::string url, std::string sha256,
        bool start) const;

    Parts parts_;
};

} // namespace mirvalo
