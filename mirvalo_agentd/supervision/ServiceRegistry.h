#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MirvaloCodeSign/BundleVerifier.h"
#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloRuntime/Logger.h"

namespace mirvalo {

// A bundle that was loaded and passed the bundle gate; made only by
// `ServiceRegistry::loadBundle`.
struct RegisteredService {
    ServiceManifest manifest;
    // The bundle folder exactly as it was handed to the loader (for a scan, as listed).
    std::filesystem::path bundleURL;
    // The bundle folder with the manifest's path for this host's executable key appended.
    std::filesystem::path executableURL;
};

// Turns the bundle folders of the data root's "services" folder into registered services.
// Holds nothing between calls. Both operations read files and block; any thread may call them.
class ServiceRegistry {
public:
    // Why one bundle was not loaded.
    class LoadError : public Error {
    public:
        enum class Kind { unreadableManifest, invalidManifest, machineScopeUnsupported, missingExecutable,
                          notExecutable, verifierRejected };

        // "manifest ilegible: <error text>"
        static LoadError unreadableManifest(std::string errorText);
        // "<id>: manifest inválido: <reason>"
        static LoadError invalidManifest(std::string id, std::string reason);
        // "<id>: scope 'machine' no está soportado en macOS v1 — el servicio se excluye"
        static LoadError machineScopeUnsupported(std::string id);
        // "<id>: sin ejecutable para <platform> (variantes: <available, joined by ", ">)"
        static LoadError missingExecutable(std::string id, std::string platform, std::vector<std::string> available);
        // "<id>: <path> no es ejecutable"
        static LoadError notExecutable(std::string id, std::string path);
        // "<id>: gate de verificación: <reason>"
        static LoadError verifierRejected(std::string id, std::string reason);

        Kind kind() const noexcept { return kind_; }
        // The service id (empty for unreadableManifest).
        const std::string& id() const noexcept { return id_; }
        // The error text (unreadableManifest), the findings (invalidManifest), the platform
        // key (missingExecutable), the executable's path (notExecutable) or the gate's text
        // (verifierRejected); empty for machineScopeUnsupported.
        const std::string& detail() const noexcept { return detail_; }
        // The manifest's platform keys, ascending (missingExecutable only).
        const std::vector<std::string>& available() const noexcept { return available_; }

        friend bool operator==(const LoadError& a, const LoadError& b)
        {
            return a.kind_ == b.kind_ && a.id_ == b.id_ && a.detail_ == b.detail_ && a.available_ == b.available_;
        }

    private:
        LoadError(Kind kind, std::string id, std::string detail, std::vector<std::string> available,
                  std::string description);

        Kind kind_;
        std::string id_;
        std::string detail_;
        std::vector<std::string> available_;
    };

    using LoadResult = std::variant<RegisteredService, LoadError>;

    // The scan's lines go to `logger` (the agent's).
    ServiceRegistry(Logger logger, std::shared_ptr<const BundleVerifier> verifier);

    const std::shared_ptr<const BundleVerifier>& verifier() const noexcept { return verifier_; }

    // Loads every folder directly inside `directory` (hidden ones included, whatever their
    // names; links and other entries are passed over silently) in the byte order of their
    // names, each through the registry's verifier, and keeps one bundle per service id: the
    // highest version, and among equal versions the first folder. A bundle that fails is
    // logged as a warning "bundle excluido (<folder name>): <why>"; a bundle that replaces a
    // lower version of its id as info "dedupe: <id> <old> reemplazado por <new>". Sorted by
    // service id. A folder that cannot be listed gives nothing and logs nothing.
    std::vector<RegisteredService> scan(const std::filesystem::path& directory) const;

    // Loads one bundle: reads and decodes its "manifest.json", validates it, refuses machine
    // scope, finds the executable for this host's key, checks that it is an executable file,
    // then asks `verifier`; the first step that fails decides. Never throws.
    static LoadResult loadBundle(const std::filesystem::path& bundle, const BundleVerifier& verifier);

private:
    Logger logger_;
    std::shared_ptr<const BundleVerifier> verifier_;
};

} // namespace mirvalo
