// mirvalo-codesign: makes the keys, anchors and team certificates of code signing and signs
// programs with them, for the build and the tests. See MirvaloPlatform/CODESIGN.md.
//
//   mirvalo-codesign make-key --out <key>
//   mirvalo-codesign make-anchor --key <key> --anchors <trust file>
//   mirvalo-codesign issue --anchor-key <key> --key <team key> [--team-id <id>] --out <certificate>
//   mirvalo-codesign sign --key <key> [--certificate <certificate>] <file>...
//   mirvalo-codesign seal --key <vendor key> --key-id <id> --artifact-id <id> --type service|platform
//                         --version <version> --monotonic <n> --expires <date> <bundle>
//   mirvalo-codesign vendor-seed --key <vendor key> --key-id <id> [--revision <n>] --out <allowlist>
//
// A key file holds the standard base64 of the 32 raw bytes of an Ed25519 private key and a
// line end; it is made with mode 0600 and never overwritten. Without a certificate, `sign`
// makes an ad-hoc signature. The public key of every key made is printed; a private key never is.
// `seal` seals a bundle whose programs are already signed; `vendor-seed` writes the vendor
// allowlist that a distribution carries, listing the vendor key.

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "MirvaloPlatform/CodeSignature.h"
#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"
#include "tools/codesign/ToolInputs.h"

namespace fs = std::filesystem;
using namespace mirvalo;
using namespace mirvalo::ToolInputs;

namespace {

constexpr int usageStatus = 64;

// Replaces `path` whole with `text` through a temporary file in its folder.
void replaceFile(const fs::path& path, std::string_view text, mode_t mode)
{
    TemporarySibling temporary(path, TemporarySibling::Name::unique);
    temporary.write(text);
    if (::fchmod(temporary.fd(), mode) != 0)
        throw SystemError(errno, "no se pudieron fijar los permisos de", temporary.path());
    temporary.sync();
    temporary.commit();
}

// A new key in a file that did not exist; gives the key.
Ed25519PrivateKey makeKey(const fs::path& path)
{
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    std::string text = encodeKey(key);
    const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        OPENSSL_cleanse(text.data(), text.size());
        throw SystemError(errno, "no se pudo crear la clave", path);
    }
    try {
        writeAll(fd.get(), text, path);
    } catch (...) {
        OPENSSL_cleanse(text.data(), text.size());
        ::unlink(path.c_str());
        throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
    std::printf("%s\n", Base64::encode(key.publicKey()).c_str());
    return key;
}

// A new anchor key in `keyFile`, listed in the trust file (created when there is none).
// When the trust file cannot be written, the key is removed again.
void makeAnchor(const fs::path& keyFile, const fs::path& trustFile)
{
    boost::json::value tree = readTrustFile(trustFile);
    const Ed25519PrivateKey key = makeKey(keyFile);
    try {
        replaceFile(trustFile, addAnchor(std::move(tree), key.publicKey()), 0644);
    } catch (...) {
        ::unlink(keyFile.c_str());
        throw;
    }
}

// The vendor key in `keyFile`, under the id its allowlist entry carries.
Ed25519KeyPair vendorKey(const fs::path& keyFile, const std::string& keyId)
{
    std::vector<std::uint8_t> raw = readKey(keyFile).rawRepresentation();
    const Ed25519KeyPair key(raw, keyId);
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

// The allowlist seed: revision `revision`, listing the one vendor key.
std::string vendorSeed(const Ed25519KeyPair& key, std::int64_t revision)
{
    const VendorAllowlist allowlist{revision, {key.vendorKey()}};
    return MirvaloJSON::encodeIndented(MirvaloJSON::fromTree(allowlist.toJSON())) + "\n";
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app("Claves, anclas, certificados de equipo y firmas de código de Mirvalo.", "mirvalo-codesign");
    app.require_subcommand(1);

    std::string out;
    CLI::App* makeKeyCommand = app.add_subcommand("make-key", "Crea una clave de firma nueva.");
    makeKeyCommand->add_option("--out", out, "Archivo de la clave (no debe existir).")->required();

    std::string keyFile;
    std::string anchorsFile;
    CLI::App* makeAnchorCommand =
        app.add_subcommand("make-anchor", "Crea una clave de ancla y añade su clave pública al archivo de anclas.");
    makeAnchorCommand->add_option("--key", keyFile, "Archivo de la clave del ancla (no debe existir).")->required();
    makeAnchorCommand->add_option("--anchors", anchorsFile, "Archivo de anclas (se crea si falta).")->required();

    std::string anchorKeyFile;
    std::optional<std::string> teamId;
    CLI::App* issueCommand = app.add_subcommand("issue", "Emite el certificado de equipo de una clave.");
    issueCommand->add_option("--anchor-key", anchorKeyFile, "Clave del ancla que firma el certificado.")->required();
    issueCommand->add_option("--key", keyFile, "Clave del equipo.")->required();
    issueCommand->add_option("--team-id", teamId, "Team ID (sin él, el certificado no nombra equipo).");
    issueCommand->add_option("--out", out, "Archivo del certificado.")->required();

    std::string certificateFile;
    std::vector<std::string> files;
    CLI::App* signCommand = app.add_subcommand("sign", "Firma archivos en su sitio, sustituyendo una firma anterior.");
    signCommand->add_option("--key", keyFile, "Clave con la que se firma.")->required();
    signCommand->add_option("--certificate", certificateFile, "Certificado de equipo de la clave (sin él: firma ad hoc).");
    signCommand->add_option("files", files, "Archivos que se firman.")->required();

    std::string keyId;
    std::string artifactId;
    std::string artifactType;
    std::string version;
    std::int64_t monotonic = 0;
    std::string expires;
    std::string bundle;
    CLI::App* sealCommand
        = app.add_subcommand("seal", "Sella un bundle con una clave de vendor (tras firmar sus programas).");
    sealCommand->add_option("--key", keyFile, "Clave del vendor.")->required();
    sealCommand->add_option("--key-id", keyId, "Id de la clave en la allowlist del vendor.")->required();
    sealCommand->add_option("--artifact-id", artifactId, "Id del artefacto (el del servicio).")->required();
    sealCommand->add_option("--type", artifactType, "Tipo del artefacto.")
        ->required()
        ->check(CLI::IsMember({"service", "platform"}));
    sealCommand->add_option("--version", version, "Versión del artefacto (la de su manifest).")->required();
    sealCommand->add_option("--monotonic", monotonic, "Versión monótona del artefacto.")->required();
    sealCommand->add_option("--expires", expires, "Caducidad del sello, AAAA-MM-DDTHH:MM:SSZ.")
        ->required()
        ->check([](const std::string& text) {
            return MirvaloJSON::parseDate(text) ? std::string() : "fecha no válida (AAAA-MM-DDTHH:MM:SSZ): " + text;
        });
    sealCommand->add_option("bundle", bundle, "Carpeta del bundle.")->required();

    std::int64_t revision = 1;
    CLI::App* seedCommand =
        app.add_subcommand("vendor-seed", "Escribe la allowlist vendor semilla de una distribución con una clave.");
    seedCommand->add_option("--key", keyFile, "Clave del vendor.")->required();
    seedCommand->add_option("--key-id", keyId, "Id de la clave en la allowlist.")->required();
    seedCommand->add_option("--revision", revision, "Revisión de la allowlist (1 si falta).");
    seedCommand->add_option("--out", out, "Archivo de la allowlist.")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : usageStatus;
    }

    try {
        if (*makeKeyCommand) {
            makeKey(out);
        } else if (*makeAnchorCommand) {
            makeAnchor(keyFile, anchorsFile);
        } else if (*issueCommand) {
            const Ed25519PrivateKey anchor = readKey(anchorKeyFile);
            const Ed25519PrivateKey team = readKey(keyFile);
            const TeamCertificate certificate =
                TeamCertificate::issue(teamId, team.publicKey(), anchor.publicKey(),
                                       [&](std::span<const std::uint8_t> bytes) { return anchor.sign(bytes); });
            replaceFile(out, encodeCertificate(certificate), 0644);
        } else if (*signCommand) {
            const Ed25519PrivateKey key = readKey(keyFile);
            std::optional<TeamCertificate> certificate;
            if (!certificateFile.empty()) {
                certificate = readCertificate(certificateFile);
                if (certificate->teamKey != key.publicKey())
                    throw Error(fmt::format("el certificado {} no es de la clave {}", certificateFile, keyFile));
            }
            for (const std::string& file : files)
                signFile(file, key.publicKey(), [&](std::span<const std::uint8_t> bytes) { return key.sign(bytes); },
                         certificate);
        } else if (*sealCommand) {
            std::error_code error;
            if (!fs::is_directory(bundle, error)) throw Error(fmt::format("el bundle {} no es una carpeta", bundle));
            BundleSeal::seal(bundle, artifactId, *HashManifest::artifactTypeFromText(artifactType), version, monotonic,
                             *MirvaloJSON::parseDate(expires), vendorKey(keyFile, keyId));
        } else if (*seedCommand) {
            replaceFile(out, vendorSeed(vendorKey(keyFile, keyId), revision), 0644);
        }
    } catch (const Error& error) {
        std::fprintf(stderr, "mirvalo-codesign: %s\n", error.description().c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "mirvalo-codesign: %s\n", error.what());
        return 1;
    }
    return 0;
}
