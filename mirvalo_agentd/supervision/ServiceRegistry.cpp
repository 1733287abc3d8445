/*
 * Reads bundle folders from disk and yields either a service ready to register or the reason it
 * was refused. scan() lists a folder, puts the entries in a fixed order and passes the real
 * folders one by one to loadBundle(), which goes from manifest to executable to verifier and
 * returns at the first failure. Failures travel as LoadError values in the result variant, so one
 * bad bundle costs a warning and the scan goes on.
 */
#include "mirvalo_agentd/supervision/ServiceRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "MirvaloPlatform/BundleFiles.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/HostPlatform.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/SemVer.h"

namespace fs = std::filesystem;

namespace mirvalo {

namespace {

// Falls back to a default SemVer so that the comparison in scan() has two values to work with.
SemVer versionOf(const ServiceManifest& manifest)
{
    // A validated manifest's version always parses.
    return SemVer::parse(manifest.version).value_or(SemVer{});
}

} // namespace

// MARK: - LoadError

ServiceRegistry::LoadError::LoadError(Kind kind, std::string id, std::string detail, std::vector<std::string> available,
                                      std::string description)
    : Error(std::move(description)), kind_(kind), id_(std::move(id)), detail_(std::move(detail)),
      available_(std::move(available))
{
}

ServiceRegistry::LoadError ServiceRegistry::LoadError::unreadableManifest(std::string errorText)
{
    // The text is built in a statement of its own because the call below moves `errorText` away,
    // and the order in which a call's arguments are evaluated is not fixed. The other factories
    // follow the same pattern.
    std::string description = "manifest ilegible: " + errorText;
    return LoadError(Kind::unreadableManifest, {}, std::move(errorText), {}, std::move(description));
}

ServiceRegistry::LoadError ServiceRegistry::LoadError::invalidManifest(std::string id, std::string reason)
{
    std::string description = fmt::format("{}: manifest inválido: {}", id, reason);
    return LoadError(Kind::invalidManifest, std::move(id), std::move(reason), {}, std::move(description));
}

ServiceRegistry::LoadError ServiceRegistry::LoadError::machineScopeUnsupported(std::string id)
{
    std::string description = fmt::format("{}: scope 'machine' no está soportado en macOS v1 — el servicio se excluye", id);
    return LoadError(Kind::machineScopeUnsupported, std::move(id), {}, {}, std::move(description));
}

ServiceRegistry::LoadError ServiceRegistry::LoadError::missingExecutable(std::string id, std::string platform,
                                                                         std::vector<std::string> available)
{
    // Id "a", platform "p" and variants "x" and "y" give "a: sin ejecutable para p (variantes: x,
    // y)"; an empty list leaves "(variantes: )".
    std::string description = fmt::format("{}: sin ejecutable para {} (variantes: {})", id, platform, fmt::join(available, ", "));
    return LoadError(Kind::missingExecutable, std::move(id), std::move(platform), std::move(available),
                     std::move(description));
}

ServiceRegistry::LoadError ServiceRegistry::LoadError::notExecutable(std::string id, std::string path)
{
    std::string description = fmt::format("{}: {} no es ejecutable", id, path);
    return LoadError(Kind::notExecutable, std::move(id), std::move(path), {}, std::move(description));
}

ServiceRegistry::LoadError ServiceRegistry::LoadError::verifierRejected(std::string id, std::string reason)
{
    std::string description = fmt::format("{}: gate de verificación: {}", id, reason);
    return LoadError(Kind::verifierRejected, std::move(id), std::move(reason), {}, std::move(description));
}

// MARK: - ServiceRegistry

ServiceRegistry::ServiceRegistry(Logger logger, std::shared_ptr<const BundleVerifier> verifier)
    : logger_(std::move(logger)), verifier_(std::move(verifier))
{
    // Tests the member, since the parameter has already been moved from. scan() dereferences the
    // verifier without a test and relies on this.
    if (!verifier_) throw std::invalid_argument("ServiceRegistry: verificador nulo");
}

ServiceRegistry::LoadResult ServiceRegistry::loadBundle(const fs::path& bundle, const BundleVerifier& verifier)
{
    auto read = BundleFiles::readManifest(bundle);
    if (auto* failure = std::get_if<std::string>(&read)) return LoadError::unreadableManifest(std::move(*failure));
    ServiceManifest manifest = std::get<ServiceManifest>(std::move(read));

    const std::vector<ManifestValidationError> findings = manifest.validate();
    // The findings are joined into one reason: two findings "a" and "b" read "a; b".
    if (!findings.empty()) {
        std::vector<std::string> texts;
        texts.reserve(findings.size());
        for (const ManifestValidationError& finding : findings) texts.push_back(finding.description());
        return LoadError::invalidManifest(manifest.id, fmt::format("{}", fmt::join(texts, "; ")));
    }

    if (manifest.scope == ServiceScope::machine) return LoadError::machineScopeUnsupported(manifest.id);

    const auto executable = manifest.executables.find(HostPlatform::executableKey);
    if (executable == manifest.executables.end()) {
        std::vector<std::string> available;
        for (const auto& entry : manifest.executables) available.push_back(entry.first); // a map: ascending
        return LoadError::missingExecutable(manifest.id, HostPlatform::executableKey, std::move(available));
    }

    // Built while the manifest is still whole: `executable` points into its map, and the manifest
    // is moved away in the final return.
    fs::path executableURL = bundle / executable->second;
    if (!BundleFiles::isExecutableFile(executableURL)) return LoadError::notExecutable(manifest.id, executableURL.string());

    // The verifier refuses by throwing, and here the exception becomes an ordinary result. The
    // catch-all takes what is not derived from std::exception, which has no text to pass on.
    try {
        verifier.verify(bundle, manifest);
    } catch (const std::exception& error) {
        return LoadError::verifierRejected(manifest.id, error.what());
    } catch (...) {
        return LoadError::verifierRejected(manifest.id, "error desconocido");
    }

    return RegisteredService{std::move(manifest), bundle, std::move(executableURL)};
}

std::vector<RegisteredService> ServiceRegistry::scan(const fs::path& directory) const
{
    // The folder's entries, by name; a listing that fails gives nothing at all.
    std::vector<fs::directory_entry> entries;
    {
        std::error_code error;
        fs::directory_iterator listing(directory, error);
        if (error) return {};
        for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
            if (error) return {};
            entries.push_back(*listing);
        }
        // A failed increment turns the iterator into the end iterator and so leaves the loop like
        // a finished listing; this check tells the two apart and discards the partial list.
        if (error) return {};
    }
    // The system lists a folder in no particular order. Sorting makes the choice between equal
    // versions repeatable.
    std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
        return a.path().filename().native() < b.path().filename().native();
    });

    std::map<std::string, RegisteredService> held;
    for (const fs::directory_entry& entry : entries) {
        // Links are not followed: only a folder itself is a bundle.
        std::error_code error;
        const fs::file_status status = entry.symlink_status(error);
        if (error || status.type() != fs::file_type::directory) continue;

        LoadResult loaded = loadBundle(entry.path(), *verifier_);
        if (const auto* failure = std::get_if<LoadError>(&loaded)) {
            logger_.warning(
                    fmt::format("bundle excluido ({}): {}", entry.path().filename().string(), failure->description()));
            continue;
        }
        RegisteredService service = std::get<RegisteredService>(std::move(loaded));

        const auto existing = held.find(service.manifest.id);
        if (existing == held.end()) {
            std::string id = service.manifest.id;
            held.emplace(std::move(id), std::move(service));
            continue;
        }
        const SemVer heldVersion = versionOf(existing->second.manifest);
        const SemVer newVersion = versionOf(service.manifest);
        // Strictly lower, so an equal version leaves the earlier folder in place. Take folders "a"
        // with 1.2.0, "b" with 1.10.0 and "c" with 1.10.0 for one id: b replaces a, since 10 and 2
        // are compared as numbers, and c is dropped without a log line, as an older version would
        // be.
        if (heldVersion < newVersion) {
            logger_.info( fmt::format("dedupe: {} {} reemplazado por {}", service.manifest.id,
                                                 heldVersion.description(), newVersion.description()));
            existing->second = std::move(service);
        }
    }

    std::vector<RegisteredService> services;
    services.reserve(held.size());
    // The map runs in ascending key order, which gives the result its order by id.
    for (auto& entry : held) services.push_back(std::move(entry.second));
    return services;
}

} // namespace mirvalo
