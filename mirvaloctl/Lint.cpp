#include "mirvaloctl/Lint.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <openssl/crypto.h>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/BundleFiles.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/HostPlatform.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "mirvaloctl/Mirvaloctl.h"
#include "mirvaloctl/Output.h"

namespace fs = std::filesystem;

namespace mirvalo::mirvaloctl {

namespace {

// The full description of a failure: a decoding failure names the place in the document.
std::string failureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DecodingError& error) {
        return error.describeWithPath();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "error desconocido";
    }
}

// A vendor record read from a file and decoded; read and decode failures pass unchanged.
template <typename Record> Record readRecord(const fs::path& file)
{
    return readJSON<Record>(MirvaloJSON::parse(readWholeFile(file)));
}

// Anything at all at `path`, a dangling link included.
bool somethingAt(const fs::path& path)
{
    struct stat attributes {};
    return ::lstat(path.c_str(), &attributes) == 0;
}

// The last component of the bundle path as typed, trailing slashes ignored.
std::string bundleName(const std::string& typed)
{
    fs::path path(typed);
    while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path.filename().string();
}

} // namespace

void Lint::declare(CLI::App& command)
{
    command.add_option("bundle", bundle, "Ruta del bundle .mirvaloservice")->required()->type_name("");
    command.add_option("--allowlist", allowlist, "Allowlist vendor para verificar además la firma")->type_name("");
    command.add_flag("--require-seal", requireSeal, "Exigir sello vendor (sin sello → error, no warning)");
}

HashManifest Lint::verifyIntegrityWithoutSignature(const fs::path& bundleURL)
{
    // Accepts every signature: with it the seal's key is never asked, and what is left to check is the signature's
    // algorithm name and form, the expiry and the files. It must never reach a verifier that grants trust.
    struct TrustingAlgorithm final : SignatureAlgorithm {
        bool verify(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                    std::span<const std::uint8_t>) const override
        {
            return true;
        }
    };

    HashManifest manifest = readRecord<HashManifest>(bundleURL / BundleSeal::manifestFile);
    const VendorSignature signature = readRecord<VendorSignature>(bundleURL / BundleSeal::signatureFile);
    const VendorAllowlist anyKey{0, {VendorKey{signature.keyId, ""}}};
    const VendorVerification verification(std::make_shared<TrustingAlgorithm>(), VendorVerification::systemNow);
    BundleSeal::verify(bundleURL, verification, anyKey, std::nullopt, false);
    return manifest;
}

void Lint::run() const
{
    const fs::path bundleURL(bundle);
    std::vector<std::string> warnings;
    std::vector<std::string> errors;

    // Manifest.
    std::optional<ServiceManifest> manifest;
    auto read = BundleFiles::readManifest(bundleURL);
    if (auto* failure = std::get_if<std::string>(&read)) {
        errors.push_back("manifest ilegible: " + *failure);
    } else {
        manifest = std::get<ServiceManifest>(std::move(read));
        for (const ManifestValidationError& finding : manifest->validate())
            errors.push_back("manifest: " + finding.description());
    }

    // Executables, in ascending key order.
    if (manifest) {
        std::vector<std::pair<std::string, std::string>> executables(
            manifest->executables.begin(), manifest->executables.end());
        std::sort(executables.begin(), executables.end());
        for (const auto& [key, relative] : executables) {
            const fs::path candidate = ApplicationPaths::appendingComponent(bundleURL, relative);
            if (BundleFiles::isExecutableFile(candidate)) continue;
            if (somethingAt(candidate))
                errors.push_back("ejecutable sin permiso de ejecución: " + relative);
            else if (key == HostPlatform::executableKey)
                errors.push_back("falta el ejecutable de esta plataforma: " + relative);
            else
                warnings.push_back("variante " + key + " declarada pero ausente (" + relative + ")");
        }
    }

    // Seal.
    if (somethingAt(bundleURL / BundleSeal::manifestFile)) {
        std::optional<HashManifest> seal;
        try {
            if (allowlist) {
                const auto trusted = readRecord<VendorAllowlist>(fs::path(*allowlist));
                const VendorVerification verification(
                    std::make_shared<Ed25519Algorithm>(), VendorVerification::systemNow);
                seal = BundleSeal::verify(bundleURL, verification, trusted, std::nullopt, false);
            } else {
                seal = verifyIntegrityWithoutSignature(bundleURL);
            }
        } catch (...) {
            errors.push_back("sello vendor: " + failureText(std::current_exception()));
        }
        if (seal && manifest) {
            if (seal->artifactId != manifest->id)
                errors.push_back("sello de '" + seal->artifactId + "' pero el manifest es '" + manifest->id + "'");
            if (seal->version != manifest->version)
                errors.push_back("sello v" + seal->version + " pero el manifest declara v" + manifest->version);
        }
    } else if (requireSeal) {
        errors.push_back("bundle sin sello vendor (exigido con --require-seal)");
    } else {
        warnings.push_back("bundle sin sello vendor (dev; el gate real lo rechazará)");
    }

    // The seal's hashing left OpenSSL state on this thread, which is not the one that ends the process: released here,
    // before the library's own clean-up at exit forgets it.
    OPENSSL_thread_stop();

    for (const std::string& warning : warnings) printLine("\u26A0\uFE0F  " + warning);
    for (const std::string& error : errors) printLine("\u2716 " + error);
    if (!errors.empty()) throw Mirvaloctl::ExitCodeFailure();
    printLine("\u2713 " + bundleName(bundle) + " pasa el lint (" + std::to_string(warnings.size()) + " warning(s))");
}

} // namespace mirvalo::mirvaloctl
