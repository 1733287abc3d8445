// A bundle's seal files, "vendor/manifest.json" and "vendor/manifest.sig", as the bundle check
// reads them: whatever they hold, the check fails with a SealError or a SystemError, or
// accepts exactly the files the bundle has, with their digests. It never opens anything but
// the bundle's own files.
//
// Input: the bytes of "manifest.json", then a NUL byte and the bytes of "manifest.sig" (no NUL:
// no signature file). The bundle is fixed: a.txt, empty, Contents/prog, Contents/vendor/x.txt,
// Resources/ñ.txt. Signatures are checked by a stand-in that accepts every signature, so that
// the file checks are reached; the allowlist holds the key "vendor".

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "MirvaloPlatform/SystemError.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/VendorHashing.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

class AcceptingAlgorithm final : public SignatureAlgorithm {
public:
    bool verify(std::span<const std::uint8_t>, std::span<const std::uint8_t>, std::span<const std::uint8_t>) const override
    {
        return true;
    }
};

struct Bundle {
    fs::path root;
    std::map<std::string, std::string> digests; // relative path -> SHA-256
};

Bundle* bundle = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    bundle = new Bundle{fuzz::scratchFolder() / "Test.mirvaloservice", {}};
    const std::map<std::string, std::string> files = {
        {"a.txt", "alpha\n"},
        {"empty", ""},
        {"Contents/prog", "#!/bin/sh\nexit 0\n"},
        {"Contents/vendor/x.txt", "not the seal\n"},
        {"Resources/\xC3\xB1.txt", "e\xC3\xB1\x65\n"},
    };
    for (const auto& [path, bytes] : files) {
        fs::create_directories((bundle->root / path).parent_path());
        fuzz::writeFile(bundle->root / path, bytes);
        bundle->digests[path] = VendorHashing::sha256Hex(bytes);
    }
    fs::create_directories(bundle->root / BundleSeal::vendorDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = fuzz::asText(data, size);
    const std::size_t nul = input.find('\0');
    fuzz::writeFile(bundle->root / BundleSeal::manifestFile, input.substr(0, nul));
    const fs::path signatureFile = bundle->root / BundleSeal::signatureFile;
    if (nul == std::string_view::npos)
        fs::remove(signatureFile);
    else
        fuzz::writeFile(signatureFile, input.substr(nul + 1));

    static const VendorVerification verification(std::make_shared<AcceptingAlgorithm>(),
                                                 [] { return Date(std::chrono::seconds(1767225600)); });
    static const VendorAllowlist allowlist{1, {{"vendor", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}};
    HashManifest manifest;
    try {
        manifest = BundleSeal::verify(bundle->root, verification, allowlist, std::nullopt, false);
    } catch (const BundleSeal::SealError& error) {
        fuzz::check(!error.description().empty(), "SealError sin texto");
        return 0;
    } catch (const SystemError& error) {
        fuzz::check(!error.description().empty(), "SystemError sin texto");
        return 0;
    }
    // Accepted: the manifest lists the bundle's files and nothing else, each with its digest.
    std::map<std::string, std::string> listed;
    for (const HashManifest::FileEntry& file : manifest.files) {
        const auto present = bundle->digests.find(file.path);
        fuzz::check(present != bundle->digests.end() && present->second == file.sha256,
                    "se aceptó un sello con un archivo ajeno o un digest distinto", file.path);
        listed[file.path] = file.sha256;
    }
    fuzz::check(listed == bundle->digests, "se aceptó un sello al que le falta un archivo", input.substr(0, nul));
    return 0;
}
