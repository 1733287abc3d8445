/*
 * Downloads a zipped bundle, checks it and, for a service, installs it in the running agent.
 * Staging is shared with the platform update: it writes and hashes the download in one pass,
 * compares the digest, inspects the archive's names, unpacks it and inspects the result. An
 * installation then loads the bundle through the verifier, tests its id and dependencies against
 * the registered services, moves it into the services folder and registers it. The checks come
 * before the move, so a refused bundle never reaches that folder. Each install works in its own
 * staging folder, removed on success and on failure.
 */
#include "mirvalo_agentd/updates/ServiceInstaller.h"

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/HttpClient.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloPlatform/TreeRemoval.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/UUID.h"
#include "MirvaloVendor/VendorHashing.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/diagnostics/Archiver.h"
#include "mirvalo_agentd/supervision/DependencyGraph.h"
#include "mirvalo_agentd/supervision/ServiceRegistry.h"
#include "mirvalo_agentd/supervision/Supervisor.h"
#include "mirvalo_agentd/tools/ToolBroker.h"
#include "mirvalo_agentd/trust/VendorGateVerifier.h"

#include "MirvaloPlatform/HostPlatform.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <set>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace mirvalo {

namespace fs = std::filesystem;

// ---- Errors --------------------------------------------------------------------------------------

ServiceInstaller::InstallError::InstallError(Kind kind, std::string description)
    : Error(std::move(description)), kind_(kind)
{
}

ServiceInstaller::InstallError ServiceInstaller::InstallError::badParams(std::string text)
{
    // This text and that of `rejected` are passed on as given, while the download, archive and
    // dependency errors put their own prefix before it.
    return InstallError(Kind::badParams, std::move(text));
}

ServiceInstaller::InstallError ServiceInstaller::InstallError::downloadFailed(std::string text)
{
    return InstallError(Kind::downloadFailed, "descarga falló: " + text);
}

ServiceInstaller::InstallError ServiceInstaller::InstallError::sha256Mismatch(std::string expected, std::string actual)
{
    return InstallError(Kind::sha256Mismatch, "sha256 no coincide: esperado " + expected + ", descargado " + actual);
}

ServiceInstaller::InstallError ServiceInstaller::InstallError::archiveInvalid(std::string text)
{
    return InstallError(Kind::archiveInvalid, "artefacto inválido: " + text);
}

ServiceInstaller::InstallError ServiceInstaller::InstallError::alreadyInstalled(std::string id, std::string version)
{
    return InstallError(Kind::alreadyInstalled, id + " ya está instalado (v" + version + ") — usa service.update");
}

ServiceInstaller::InstallError ServiceInstaller::InstallError::rejected(std::string text)
{
    return InstallError(Kind::rejected, std::move(text));
}

ServiceInstaller::InstallError ServiceInstaller::InstallError::dependencyProblem(std::string text)
{
    return InstallError(Kind::dependencyProblem, "dependencias: " + text);
}

// ---- Staging -------------------------------------------------------------------------------------

namespace {

using InstallError = ServiceInstaller::InstallError;

std::string lowered(std::string text)
{
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string extractionFailure(const std::string& text)
{
    return "no se pudo extraer: " + text;
}

// A name that unzip would place outside its destination: absolute, or with a ".." component, either
// slash separating.
bool leavesFolder(std::string_view name)
{
    if (name.starts_with('/') || name.starts_with('\\')) return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = name.find_first_of("/\\", start);
        // Compares whole components. "a/../b" gives "a", then "..", and is refused; "a..b/c"
        // passes because no component equals "..". A backslash separates as well, so "a\..\b" is
        // refused on every platform.
        if (name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

void checkNames(const fs::path& archive)
{
    std::vector<std::string> names;
    try {
        names = Archiver::entryNames(archive);
    } catch (const Error& error) {
        // An archive whose names cannot be read is refused here, before anything has been
        // unpacked.
        throw InstallError::archiveInvalid(extractionFailure(error.description()));
    }
    // A name below an entry that is no folder (a link, most likely) would be written through it.
    std::set<std::string_view> notFolders;
    for (const std::string& name : names) {
        // The set holds views into `names`, which must therefore stay unchanged until the second
        // loop is done.
        if (!name.ends_with('/') && !name.ends_with('\\')) notFolders.insert(name);
    }
    for (const std::string& name : names) {
        bool throughEntry = false;
        for (std::size_t end = name.find_first_of("/\\"); end != std::string::npos && !throughEntry;
             end = name.find_first_of("/\\", end + 1)) {
            // Tests each leading part of the name. With the entries "a" and "a/b", the part "a" of
            // the second is in the set and the archive is refused; with "a/" and "a/b" it is not,
            // since "a/" is a folder.
            throughEntry = notFolders.contains(std::string_view(name).substr(0, end));
        }
        if (leavesFolder(name) || throughEntry) {
            throw InstallError::archiveInvalid(extractionFailure("entrada fuera de la carpeta: " + name));
        }
    }
}

// Every entry below `folder`, links never followed, must be a regular file or a folder.
void checkEntries(const fs::path& extracted, const fs::path& folder)
{
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        // The path is given relative to the extraction folder, so the message shows a place in the
        // archive rather than on this machine; the top folder itself appears as ".".
        throw InstallError::archiveInvalid(
            extractionFailure(SystemError(error.value(), "no se pudo recorrer", folder.lexically_relative(extracted)).description()));
    }
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path path = entries->path();
        // symlink_status describes the link itself and not its target. A link to a folder
        // therefore fails the type test below instead of being walked into.
        const fs::file_type type = entries->symlink_status(error).type();
        // Leaves the loop for the shared error exit below. A failed increment arrives there too,
        // because it turns the iterator into the end iterator.
        if (error) break;
        if (type == fs::file_type::directory) {
            checkEntries(extracted, path);
        } else if (type != fs::file_type::regular) {
            throw InstallError::archiveInvalid(
                extractionFailure("entrada que no es archivo ni carpeta: " + path.lexically_relative(extracted).string()));
        }
    }
    if (error) {
        throw InstallError::archiveInvalid(
            extractionFailure(SystemError(error.value(), "no se pudo recorrer", folder.lexically_relative(extracted)).description()));
    }
}

void extractChecked(const fs::path& archive, const fs::path& extracted)
{
    // The names are checked before unpacking because extraction could already write outside the
    // folder. The types are checked afterwards, on what really lies on the disk.
    checkNames(archive);
    try {
        Archiver::extract(archive, extracted);
    } catch (const Error& error) {
        throw InstallError::archiveInvalid(extractionFailure(error.description()));
    }
    checkEntries(extracted, extracted);
}

fs::path singleBundle(const fs::path& extracted, const std::string& suffix)
{
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator entries(extracted, error);
    // A listing failure is the file system's own error, so it is not dressed up as an invalid
    // archive.
    if (error) throw SystemError(error.value(), "no se pudo listar", extracted);
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        // Only the top level counts, and other entries there are ignored: one matching bundle
        // beside a README is accepted.
        if (entries->path().filename().string().ends_with(suffix)) found.push_back(entries->path());
    }
    if (error) throw SystemError(error.value(), "no se pudo listar", extracted);
    // None is refused like several, and the count goes into the message.
    if (found.size() != 1) {
        throw InstallError::archiveInvalid("el zip debe contener exactamente un *" + suffix + " en su raíz (contiene "
            + std::to_string(found.size()) + ")");
    }
    return found.front();
}

// The downloaded bytes, hashed and written as they come. A failure to write is kept apart from the failures
// of the download itself: it is the file system's own error.
class ArtifactFile {
public:
    // Not derived from any error class, so that the handlers in `download` cannot take a disk
    // failure for a network failure. The original exception travels inside.
    struct WriteFailed {
        std::exception_ptr error;
    };

    // Bytes go to a uniquely named temporary file readable by its owner only. commit() must run
    // before the archive is opened under its target name.
    ArtifactFile(const fs::path& target, std::uint64_t maxBytes) : file_(target, TemporarySibling::Name::unique, 0600), maxBytes_(maxBytes) {}

    void take(std::span<const char> piece)
    {
        // Written as a subtraction so that the sum cannot overflow; received_ never exceeds
        // maxBytes_. With a limit of 100 and 90 received, a piece of 10 passes and one of 11 is
        // refused before it is hashed or written.
        if (piece.size() > maxBytes_ - received_) throw InstallError::downloadFailed(tooLarge());
        received_ += piece.size();
        hash_.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        try {
            file_.write(std::string_view(piece.data(), piece.size()));
        } catch (...) {
            throw WriteFailed{std::current_exception()};
        }
    }

    std::string tooLarge() const { return "el artefacto supera " + std::to_string(maxBytes_) + " bytes"; }
    std::uint64_t maxBytes() const noexcept { return maxBytes_; }
    // Ends the hash, so it belongs after the last piece.
    std::string digest() { return hash_.finishHex(); }
    void commit() { file_.commit(); }

private:
    TemporarySibling file_;
    VendorHashing::Sha256 hash_;
    std::uint64_t maxBytes_;
    std::uint64_t received_ = 0;
};

Awaitable<void> download(const std::string& url, ArtifactFile& artifact)
{
    // Built apart from the co_await: g++ 12 destroys a braced temporary inside one twice.
    HttpClient::Download request{.url = url,
        .onReply =
            [&artifact](std::optional<int> status, std::optional<std::uint64_t> length) {
                // Replies from 200 to 299 pass. A reply without a status is not judged here, and
                // its length is still checked.
                if (status && (*status < 200 || *status > 299)) {
                    throw InstallError::downloadFailed("HTTP " + std::to_string(*status));
                }
                // A declared length over the limit stops the download early. The count in `take`
                // remains the real limit, as the length may be absent or wrong.
                if (length && *length > artifact.maxBytes()) throw InstallError::downloadFailed(artifact.tooLarge());
            },
        .onPiece = [&artifact](std::span<const char> piece) -> Awaitable<void> {
            const auto take = [&artifact, piece] { artifact.take(piece); };
            // The span does not own its bytes, so the job has to finish before this callback
            // returns.
            co_await runBlocking(take);
        }};
    try {
        co_await HttpClient::download(std::move(request));
    } catch (const ArtifactFile::WriteFailed& failure) {
        // Unwrapped again, so the caller gets the original write error and not a failed download.
        std::rethrow_exception(failure.error);
    } catch (const HttpError& error) {
        // A malformed url is the caller's mistake and is reported as bad parameters; the other
        // transport errors count as a failed download.
        if (error.kind() == HttpError::Kind::invalidURL) throw InstallError::badParams("url inválida: " + url);
        throw InstallError::downloadFailed(error.description());
    } catch (const SystemError& error) {
        throw InstallError::downloadFailed(error.description());
    }
}

// Gives the owner access to `folder` and every folder below it, links never followed, so that nothing
// stops the removal.
void openToOwner(const fs::path& folder)
{
    std::error_code ignored;
    if (fs::symlink_status(folder, ignored).type() != fs::file_type::directory) return;
    // Done before the listing, because a folder without read and search permission could not be
    // walked. Permissions are only added, and an error is passed over.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::directory_iterator entries(folder, ignored);
    for (; !ignored && entries != fs::directory_iterator(); entries.increment(ignored)) {
        // A separate error code, so that one entry whose type cannot be read is skipped without
        // ending the loop.
        std::error_code typeError;
        if (entries->symlink_status(typeError).type() == fs::file_type::directory) openToOwner(entries->path());
    }
}

} // namespace

std::uint64_t ServiceInstaller::maxArtifactBytes()
{
    const Environment environment = ProcessEnvironment::current();
    const auto given = environment.find("MIRVALO_ARTIFACT_MAX_BYTES");
    if (given == environment.end()) return defaultMaxArtifactBytes;
    std::uint64_t value = 0;
    const std::string& text = given->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Empty text, "10MB", "-1", zero and a value beyond 64 bits all give the default; "1048576" is
    // taken as it stands.
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return defaultMaxArtifactBytes;
    return value;
}

Awaitable<fs::path> ServiceInstaller::stageArtifact(std::string url, std::string sha256, fs::path staging, std::string suffix)
{
    // The blocking steps are named before they are awaited, and fill locals of this frame: g++ 12 mishandles
    // temporaries that live across a co_await.
    const fs::path archive = staging / "artifact.zip";
    // Created in the first job, since opening the file blocks, and needed by the later steps,
    // hence a pointer that starts empty.
    std::shared_ptr<ArtifactFile> artifact;
    // The jobs capture locals by reference. This works because each one is awaited before the
    // coroutine goes on, so the frame outlives it.
    const auto prepare = [&staging, &archive, &artifact] {
        std::error_code error;
        fs::create_directories(staging, error);
        if (error) throw SystemError(error.value(), "no se pudo crear", staging);
        // Replaces the mode instead of adding to it, so that only the owner can enter the folder
        // before any byte is stored there.
        fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, error);
        if (error) throw SystemError(error.value(), "no se pudo proteger", staging);
        artifact = std::make_shared<ArtifactFile>(archive, maxArtifactBytes());
    };
    co_await runBlocking(prepare);

    co_await download(url, *artifact);
    // Only the given digest is lowered, so "AB12..." and "ab12..." are equally accepted.
    const std::string expected = lowered(sha256);
    const std::string actual = artifact->digest();
    // Compared before the commit and the unpacking, so bytes with the wrong digest are never
    // opened as an archive. Nothing is removed here on a failure: the caller owns the staging
    // folder.
    if (actual != expected) throw InstallError::sha256Mismatch(expected, actual);
    const auto commit = [&artifact] { artifact->commit(); };
    co_await runBlocking(commit);

    fs::path bundle;
    const auto unpack = [&archive, &staging, &suffix, &bundle] {
        const fs::path extracted = staging / "extracted";
        extractChecked(archive, extracted);
        bundle = singleBundle(extracted, suffix);
    };
    co_await runBlocking(unpack);
    co_return bundle;
}

Awaitable<void> ServiceInstaller::removeStaging(fs::path staging)
{
    const auto remove = [&staging] {
        // An unpacked folder may lack the permissions its own deletion needs, so access is
        // restored first.
        openToOwner(staging);
        try {
            removeTree(staging);
        } catch (const std::exception&) {
            // What could not be removed stays; the next operation uses a folder of its own.
        }
    };
    co_await runBlocking(remove);
}

// ---- Install -------------------------------------------------------------------------------------

ServiceInstaller::ServiceInstaller(Parts parts) : parts_(std::move(parts)) {}

Awaitable<JSONValue> ServiceInstaller::install(std::string url, std::string sha256, bool start) const
{
    const fs::path staging = parts_.rootURL / "staging" / ("install-" + uuidString());
    std::exception_ptr failure;
    try {
        JSONValue reply = co_await installStaged(staging, std::move(url), std::move(sha256), start);
        co_await removeStaging(staging);
        co_return reply;
    } catch (...) {
        // Kept for later because the removal has to be awaited, which a catch handler does not
        // allow.
        failure = std::current_exception();
    }
    // Also after a cancellation.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // With throwing on cancellation switched off above, this await does not fail merely because
    // the operation was cancelled, and the folder is still removed.
    co_await removeStaging(staging);
    // The caller sees the first failure, with its own type.
    std::rethrow_exception(failure);
}

Awaitable<JSONValue> ServiceInstaller::installStaged(fs::path staging, std::string url, std::string sha256, bool start) const
{
    const fs::path staged = co_await stageArtifact(std::move(url), std::move(sha256), staging, ".mirvaloservice");

    std::optional<ServiceRegistry::LoadResult> loaded;
    // The bundle is loaded in the staging folder, so one the verifier refuses is dropped without
    // having touched the installed services.
    const auto load = [&staged, &loaded, verifier = parts_.verifier] { loaded = ServiceRegistry::loadBundle(staged, *verifier); };
    co_await runBlocking(load);
    if (const auto* refused = std::get_if<ServiceRegistry::LoadError>(&*loaded)) {
        throw InstallError::rejected(refused->description());
    }
    const ServiceManifest manifest = std::get<RegisteredService>(*loaded).manifest;

    // Looks for the same service id. The test before the move looks for the same folder name,
    // which can clash even when the ids differ.
    if (co_await parts_.supervisor->knownService(manifest.id)) {
        throw InstallError::alreadyInstalled(manifest.id, manifest.version);
    }

    std::vector<DependencyGraph::Service> nodes;
    for (const ServiceManifest& registered : co_await parts_.supervisor->registeredManifests())
        nodes.push_back({registered.id, registered.version, registered.dependencies});
    // The new service joins the graph with the registered ones, so that both its missing
    // dependencies and a cycle it would close are found.
    nodes.push_back({manifest.id, manifest.version, manifest.dependencies});
    const DependencyGraph graph(nodes);
    // Only the first finding is reported; the caller meets the next one after mending it.
    if (const auto findings = graph.validateDependencies(); !findings.empty()) {
        throw InstallError::dependencyProblem(findings.front().description());
    }
    // The order itself is not used. It is computed only to learn whether a cycle prevents one.
    if (const auto order = graph.startupOrder(); const auto* cycle = std::get_if<DependencyGraph::GraphError>(&order)) {
        throw InstallError::dependencyProblem(cycle->description());
    }

    const fs::path services = parts_.rootURL / "services";
    const std::string folder = staged.filename().string();
    const fs::path destination = services / folder;
    const auto move = [&] {
        std::error_code error;
        fs::create_directories(services, error);
        // Looks at the entry itself, so a link whose target is gone still counts as taken.
        if (fs::symlink_status(destination, error).type() != fs::file_type::not_found) {
            throw InstallError::archiveInvalid("ya existe " + folder + " en services/");
        }
        // Staging and services lie under the same root, so this is normally a single rename and no
        // half-copied bundle can appear. Across file systems it fails with an error.
        fs::rename(staged, destination, error);
        if (error) throw SystemError(error.value(), "no se pudo mover a services/", staged);
        // Flushes the folder, so that its new entry survives a sudden stop.
        syncFolder(services);
    };
    co_await runBlocking(move);

    // The bundle is installed: from now on its version is the one recorded, and nothing fails.
    if (parts_.vendorGate) {
        const auto record = [&] {
            try {
                // Uses the new path, as the staged one no longer exists. A failure is only logged:
                // the bundle is already in place, and reporting the installation as failed would
                // be wrong.
                parts_.vendorGate->commitAccepted(destination);
            } catch (const Error& error) {
                parts_.logger.error("versión instalada no registrada", {{"id", manifest.id}, {"error", error.description()}});
            }
        };
        co_await runBlocking(record);
    }

    RegisteredService service{.manifest = manifest, .bundleURL = destination, .executableURL = {}};
    // A manifest without an entry for this host leaves the executable path empty, and the service
    // is registered all the same.
    if (const auto executable = manifest.executables.find(HostPlatform::executableKey);
        executable != manifest.executables.end()) {
        service.executableURL = destination / executable->second;
    }
    // Settings and tools are registered before the supervisor learns of the service, so both exist
    // by the time it can be started.
    co_await parts_.configManager->registerSubject(manifest.id, manifest.configSchema);
    co_await parts_.broker->registerFromManifest(manifest);
    co_await parts_.supervisor->addService(std::move(service));
    // Comes last because the supervisor can start only a service it was given by addService.
    if (start) co_await parts_.supervisor->startService(manifest.id);

    parts_.logger.notice("servicio instalado",
        {{"id", manifest.id}, {"version", manifest.version}, {"started", start ? "true" : "false"}});
    co_return JSONValue(JSONValue::Object{
        {"installed", JSONValue(manifest.id)}, {"version", JSONValue(manifest.version)}, {"started", JSONValue(start)}});
}

Awaitable<JSONValue> ServiceInstaller::handleInstallCommand(std::shared_ptr<const ServiceInstaller> installer, JSONValue params)
{
    const JSONValue* url = params.find("url");
    const JSONValue* sha256 = params.find("sha256");
    if (!url || !url->stringValue() || !sha256 || !sha256->stringValue()) {
        throw JSONRPCError(RPCErrorCode::invalidParams, "service.install exige {url, sha256, start?}");
    }
    const JSONValue* start = params.find("start");
    // A missing or non-Boolean `start` means false: {"start": "true"} installs without starting.
    const bool startNow = start && start->boolValue().value_or(false);
    try {
        // The shared pointer is a parameter of this coroutine and keeps the installer alive until
        // the installation ends.
        co_return co_await installer->install(*url->stringValue(), *sha256->stringValue(), startNow);
    } catch (const InstallError& error) {
        // Only installer errors become invalid parameters. File system errors and cancellations
        // pass through unchanged.
        throw JSONRPCError(RPCErrorCode::invalidParams, error.description());
    }
}

} // namespace mirvalo
