#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <iostream>
#include <latch>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "MirvaloVendor/VendorHashing.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
using BundleSeal::SealError;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace mirvalo::BundleSeal {
void PrintTo(const SealError& error, std::ostream* out)
{
    *out << error.description();
}
} // namespace mirvalo::BundleSeal

namespace {

Date date(const char* text)
{
    return *MirvaloJSON::parseDate(text);
}

// A signed service bundle in a temporary folder, checked with a fixed clock.
class BundleSealTest : public ::testing::Test {
public:
    void SetUp() override
    {
        writeFile(bundle / "manifest.json", R"({"id":"net.example.svc","version":"1.2.0"})");
        writeFile(bundle / "bin/linux-x86_64/svc", std::string("\x7f" "ELF\0binary", 10));
        writeFile(bundle / ".hidden", "hidden");
        writeFile(bundle / "docs/readme.txt", "léame");
        fs::create_directories(bundle / "empty/deeper");
    }

    HashManifest seal(Date expires = date("2031-01-01T00:00:00Z"), std::int64_t monotonic = 7)
    {
        return BundleSeal::seal(bundle, "net.example.svc", HashManifest::ArtifactType::service, "1.2.0", monotonic, expires, key,
                                std::map<std::string, std::string>{{"channel", "stable"}});
    }

    HashManifest verify(std::optional<std::int64_t> installed = std::nullopt, bool allowDowngrade = false)
    {
        return BundleSeal::verify(bundle, verification, allowlist, installed, allowDowngrade);
    }

    // The seal failure of `verify`, or nothing when it passes.
    std::optional<SealError> verifyFailure(std::optional<std::int64_t> installed = std::nullopt)
    {
        try {
            verify(installed);
            return std::nullopt;
        } catch (const SealError& error) {
            return error;
        }
    }

    // Writes a manifest of our own making and signs its exact bytes.
    void writeSignedManifest(const std::string& manifestBytes)
    {
        writeFile(bundle / BundleSeal::manifestFile, manifestBytes);
        writeFile(bundle / BundleSeal::signatureFile, MirvaloJSON::encode(key.sign(byteSpan(manifestBytes)).toJSON()));
    }
    void writeSignedManifest(const HashManifest& manifest) { writeSignedManifest(MirvaloJSON::encode(manifest.toJSON())); }

    // "data/f100" onwards, each file its own bytes: enough of them, and large enough, that
    // calls of the blocking pool hash files beside the caller.
    void writeDataFiles(int count = 24, std::size_t size = 256 * 1024)
    {
        for (int i = 0; i < count; ++i) {
            std::string bytes(size, static_cast<char>('a' + i % 26));
            bytes.replace(0, 3, std::to_string(100 + i));
            writeFile(bundle / "data" / ("f" + std::to_string(100 + i)), bytes);
        }
    }

    TemporaryFolder folder;
    fs::path bundle = folder / "svc.mirvaloservice";
    Ed25519KeyPair key{std::vector<std::uint8_t>(32, 0x11), "vendor-1"};
    VendorAllowlist allowlist{1, {key.vendorKey()}};
    Date now = date("2030-01-01T00:00:00Z");
    VendorVerification verification{std::make_shared<Ed25519Algorithm>(), [this] { return now; }};
};

} // namespace

TEST_F(BundleSealTest, SealThenVerifyRoundTrips)
{
    writeFile(bundle / "vendor/notes.txt", "not part of the seal");
    const HashManifest sealed = seal();

    const std::vector<std::string> expectedPaths = {".hidden", "bin/linux-x86_64/svc", "docs/readme.txt", "manifest.json"};
    EXPECT_EQ(BundleSeal::contentEntries(bundle), expectedPaths);
    ASSERT_EQ(sealed.files.size(), expectedPaths.size());
    for (std::size_t i = 0; i < expectedPaths.size(); ++i) {
        EXPECT_EQ(sealed.files[i].path, expectedPaths[i]);
        EXPECT_EQ(sealed.files[i].sha256, VendorHashing::sha256Hex(readFile(bundle / expectedPaths[i])));
    }
    EXPECT_EQ(verify(), sealed);

    // The manifest file holds the canonical JSON; the signature covers those exact bytes.
    const std::string manifestBytes = readFile(bundle / BundleSeal::manifestFile);
    EXPECT_EQ(manifestBytes, MirvaloJSON::encode(sealed.toJSON()));
    EXPECT_EQ(manifestBytes.rfind(R"({"artifactId":"net.example.svc","artifactType":"service","expires":"2031-01-01T00:00:00Z",)"
                                  R"("files":[{"path":".hidden","sha256":")", 0), 0u);
    EXPECT_NE(manifestBytes.find(R"(],"metadata":{"channel":"stable"},"monotonicVersion":7,"version":"1.2.0"})"), std::string::npos);
    const auto signature = readJSON<VendorSignature>(MirvaloJSON::parse(readFile(bundle / BundleSeal::signatureFile)));
    EXPECT_EQ(signature.keyId, "vendor-1");
    EXPECT_EQ(signature.algorithm, "ed25519");
    EXPECT_TRUE(Ed25519Algorithm().verify(*Base64::decode(signature.signature), byteSpan(manifestBytes),
                                          *Base64::decode(key.vendorKey().publicKey)));

    // Sealing a sealed folder writes a fresh seal of the same content.
    EXPECT_EQ(seal(), sealed);
    EXPECT_EQ(readFile(bundle / BundleSeal::manifestFile), manifestBytes);
    // A bundle with an extra link inside "vendor" still verifies.
    fs::create_symlink("/etc", bundle / "vendor/etc-link");
    EXPECT_EQ(verify(), sealed);
}

TEST_F(BundleSealTest, WalkOrdersByUnicodeScalarsOfNFCForms)
{
    fs::remove_all(bundle);
    // "e" + combining acute is "é" once composed: it sorts with the composed spelling, after
    // every ASCII name, although its first byte is a plain "e".
    for (const char* name : {"z", "e\xCC\x81x", "\xC3\xA9" "a", "f", "Z", "b/c.txt", "a.txt"}) writeFile(bundle / name, name);
    EXPECT_EQ(BundleSeal::contentEntries(bundle),
              (std::vector<std::string>{"Z", "a.txt", "b/c.txt", "f", "z", "\xC3\xA9" "a", "e\xCC\x81x"}));

    // The same order decides which unlisted file is reported.
    fs::remove(bundle / "\xC3\xA9" "a");
    fs::remove(bundle / "e\xCC\x81x");
    seal();
    writeFile(bundle / "e\xCC\x81x", "late");
    writeFile(bundle / "\xC3\xA9" "b", "late");
    EXPECT_EQ(verifyFailure(), SealError::unexpectedFile("\xC3\xA9" "b"));
}

TEST_F(BundleSealTest, WalkRefusesLinksAndSpecialFiles)
{
    fs::create_directories(folder / "elsewhere");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"docs/to-file", [](const fs::path& p) { fs::create_symlink("readme.txt", p); }},
        {"to-folder", [](const fs::path& p) { fs::create_directory_symlink("docs", p); }},
        {"dangling", [](const fs::path& p) { fs::create_symlink("/nowhere", p); }},
        {"bin/pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        seal();
        c.make(bundle / c.name);
        // A changed file too: the walk's failure comes before any digest is compared.
        writeFile(bundle / "manifest.json", "changed");
        try {
            BundleSeal::contentEntries(bundle);
            ADD_FAILURE() << c.name;
        } catch (const SealError& error) {
            EXPECT_EQ(error, SealError::notRegularFile(c.name));
            EXPECT_EQ(error.description(), std::string("no es un archivo regular (symlinks no permitidos): ") + c.name);
        }
        EXPECT_EQ(verifyFailure(), SealError::notRegularFile(c.name));
        EXPECT_THROW(seal(), SealError) << c.name;
        fs::remove(bundle / c.name);
    }
}

TEST_F(BundleSealTest, WalkEdges)
{
    // A name that is not UTF-8 could not be written into a manifest that verifies.
    writeFile(bundle / "bad\xFFname", "x");
    try {
        BundleSeal::contentEntries(bundle);
        ADD_FAILURE();
    } catch (const SystemError& error) {
        EXPECT_EQ(error.code(), EILSEQ);
    }
    fs::remove(bundle / "bad\xFFname");
    // A folder that cannot be opened gives no entries.
    EXPECT_TRUE(BundleSeal::contentEntries(folder / "missing").empty());
    EXPECT_TRUE(BundleSeal::contentEntries(bundle / "manifest.json").empty());
}

TEST_F(BundleSealTest, EachFailureWithItsText)
{
    struct Case {
        const char* what;
        std::function<void(BundleSealTest&)> change;
        SealError expected;
        std::string description;
    };
    const Case cases[] = {
        {"missing", [](BundleSealTest& t) { fs::remove(t.bundle / "docs/readme.txt"); },
         SealError::fileMissing("docs/readme.txt"), "archivo del manifest ausente en el bundle: docs/readme.txt"},
        {"changed", [](BundleSealTest& t) { writeFile(t.bundle / "docs/readme.txt", "otro"); },
         SealError::hashMismatch("docs/readme.txt"), "sha256 no coincide: docs/readme.txt"},
        {"added", [](BundleSealTest& t) { writeFile(t.bundle / "docs/new.txt", "n"); },
         SealError::unexpectedFile("docs/new.txt"), "archivo presente pero no listado en el manifest: docs/new.txt"},
        {"hidden added", [](BundleSealTest& t) { writeFile(t.bundle / "bin/.DS_Store", "n"); },
         SealError::unexpectedFile("bin/.DS_Store"), "archivo presente pero no listado en el manifest: bin/.DS_Store"},
        {"symlink", [](BundleSealTest& t) { fs::create_symlink("/etc/passwd", t.bundle / "bin/passwd"); },
         SealError::notRegularFile("bin/passwd"), "no es un archivo regular (symlinks no permitidos): bin/passwd"},
        // Several unlisted files: the first in sorted order.
        {"several added", [](BundleSealTest& t) {
             for (const char* name : {"z", "b/c.txt", "a.txt"}) writeFile(t.bundle / name, name);
         },
         SealError::unexpectedFile("a.txt"), "archivo presente pero no listado en el manifest: a.txt"},
        // Listed files are checked first, in manifest order.
        {"missing and added", [](BundleSealTest& t) {
             writeFile(t.bundle / "a.txt", "a");
             fs::remove(t.bundle / "manifest.json");
         },
         SealError::fileMissing("manifest.json"), "archivo del manifest ausente en el bundle: manifest.json"},
        {"changed and added", [](BundleSealTest& t) {
             writeFile(t.bundle / "a.txt", "a");
             writeFile(t.bundle / "manifest.json", "{}");
         },
         SealError::hashMismatch("manifest.json"), "sha256 no coincide: manifest.json"},
        // The same JSON value in other bytes is not what was signed.
        {"re-indented", [](BundleSealTest& t) {
             const JSONValue value = MirvaloJSON::decode(readFile(t.bundle / BundleSeal::manifestFile));
             writeFile(t.bundle / BundleSeal::manifestFile, " " + MirvaloJSON::encode(value));
         },
         SealError::verification({VendorVerificationError::badSignature("vendor-1")}),
         "verificación vendor: la firma no verifica bajo la clave 'vendor-1'"},
        {"unknown key", [](BundleSealTest& t) { t.allowlist.keys = {Ed25519KeyPair("vendor-2").vendorKey()}; },
         SealError::verification({VendorVerificationError::unknownKey("vendor-1")}),
         "verificación vendor: keyId 'vendor-1' no está en la allowlist vendor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bundle);
        SetUp();
        allowlist = {1, {key.vendorKey()}};
        seal();
        c.change(*this);
        const auto failure = verifyFailure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, c.expected);
        EXPECT_EQ(failure->description(), c.description);
    }
}

TEST_F(BundleSealTest, UnreadableSeal)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"no signature", [](const fs::path& b) { fs::remove(b / BundleSeal::signatureFile); }},
        {"no manifest", [](const fs::path& b) { fs::remove(b / BundleSeal::manifestFile); }},
        {"manifest not JSON", [](const fs::path& b) { writeFile(b / BundleSeal::manifestFile, "{"); }},
        {"signature without key id", [](const fs::path& b) { writeFile(b / BundleSeal::signatureFile, R"({"algorithm":"ed25519","signature":""})"); }},
        {"unknown artifact type", [](const fs::path& b) {
             std::string text = readFile(b / BundleSeal::manifestFile);
             text.replace(text.find("\"service\""), 9, "\"plugin\"");
             writeFile(b / BundleSeal::manifestFile, text);
         }},
        {"date with fraction", [](const fs::path& b) {
             std::string text = readFile(b / BundleSeal::manifestFile);
             text.replace(text.find("00:00:00Z"), 9, "00:00:00.5Z");
             writeFile(b / BundleSeal::manifestFile, text);
         }},
        {"manifest is a folder", [](const fs::path& b) {
             fs::remove(b / BundleSeal::manifestFile);
             fs::create_directory(b / BundleSeal::manifestFile);
         }},
        {"bundle missing", [](const fs::path& b) { fs::remove_all(b); }},
        // The seal files are read beneath the bundle: a "vendor" link that leaves it is refused.
        {"vendor links out", [](const fs::path& b) {
             fs::rename(b / "vendor", b.parent_path() / "moved-vendor");
             fs::create_directory_symlink(b.parent_path() / "moved-vendor", b / "vendor");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bundle);
        SetUp();
        seal();
        c.change(bundle);
        const auto failure = verifyFailure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), SealError::Kind::unreadableManifest);
        EXPECT_EQ(failure->description().rfind("hash-manifest ilegible: ", 0), 0u) << failure->description();
        EXPECT_GT(failure->description().size(), std::string("hash-manifest ilegible: ").size());
    }
}

TEST_F(BundleSealTest, MissingSignatureText)
{
    seal();
    fs::remove(bundle / BundleSeal::signatureFile);
    const auto failure = verifyFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), "hash-manifest ilegible: no se pudo leer " + (bundle / BundleSeal::signatureFile).string() +
                                          ": No such file or directory (errno 2)");
}

TEST_F(BundleSealTest, VendorFindingsComeBeforeAnyFile)
{
    // A bad signature on an expired manifest: one failure with both findings, even though a
    // file changed too.
    seal(date("2029-06-01T00:00:00Z"));
    std::string text = readFile(bundle / BundleSeal::signatureFile);
    const auto signature = readJSON<VendorSignature>(MirvaloJSON::parse(text));
    const VendorSignature forged{signature.keyId, signature.algorithm, key.sign(byteSpan("something else")).signature};
    writeFile(bundle / BundleSeal::signatureFile, MirvaloJSON::encode(forged.toJSON()));
    writeFile(bundle / "manifest.json", "changed");

    const auto badSignature = VendorVerificationError::badSignature("vendor-1");
    const auto expired = VendorVerificationError::expired(date("2029-06-01T00:00:00Z"), now);
    auto failure = verifyFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, SealError::verification({badSignature, expired}));
    EXPECT_EQ(failure->description(), "verificación vendor: la firma no verifica bajo la clave 'vendor-1'; "
                                      "manifest vencido: expiró 2029-06-01 00:00:00 +0000, ahora es 2030-01-01 00:00:00 +0000");

    // Expired and changed: the expiry alone.
    seal(date("2029-06-01T00:00:00Z"));
    writeFile(bundle / "manifest.json", "changed again");
    EXPECT_EQ(verifyFailure(), SealError::verification({expired}));
    // An expiry equal to now has passed.
    now = date("2029-06-01T00:00:00Z");
    EXPECT_EQ(verifyFailure(), SealError::verification({VendorVerificationError::expired(now, now)}));

    // Anti-rollback against the installed version, unless a downgrade is allowed.
    now = date("2030-01-01T00:00:00Z");
    fs::remove_all(bundle);
    SetUp();
    const HashManifest sealed = seal(date("2031-01-01T00:00:00Z"), 7);
    EXPECT_EQ(verifyFailure(8), SealError::verification({VendorVerificationError::downgrade(8, 7)}));
    EXPECT_EQ(verify(7), sealed);
    EXPECT_EQ(verify(8, true), sealed);
}

TEST_F(BundleSealTest, ManifestPathsMustBeSpelledAsTheWalkSpellsThem)
{
    const HashManifest sealed = seal();
    const std::string readme = sealed.files[2].sha256;
    ASSERT_EQ(sealed.files[2].path, "docs/readme.txt");

    struct Case {
        std::string path;
        std::string sha256;
        std::optional<SealError> expected;
    };
    const Case cases[] = {
        {"docs/readme.txt", readme, std::nullopt},
        {"./docs/readme.txt", readme, SealError::fileMissing("./docs/readme.txt")},
        {"docs//readme.txt", readme, SealError::fileMissing("docs//readme.txt")},
        {"docs/../docs/readme.txt", readme, SealError::fileMissing("docs/../docs/readme.txt")},
        {"/etc/passwd", VendorHashing::sha256Hex(readFile("/etc/passwd")), SealError::fileMissing("/etc/passwd")},
        {"../outside.txt", readme, SealError::fileMissing("../outside.txt")},
        {"vendor/manifest.json", readme, SealError::fileMissing("vendor/manifest.json")},
        // Digests are compared as text, exactly.
        {"docs/readme.txt", [&] {
             std::string upper = readme;
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return upper;
         }(),
         SealError::hashMismatch("docs/readme.txt")},
    };
    writeFile(folder / "outside.txt", "léame");
    for (const Case& c : cases) {
        HashManifest manifest = sealed;
        // The listed entry is added beside the real ones; the real readme entry stays.
        manifest.files.push_back({c.path, c.sha256});
        writeSignedManifest(manifest);
        EXPECT_EQ(verifyFailure(), c.expected) << c.path;
    }

    // A path listed twice is checked twice and passes.
    HashManifest twice = sealed;
    twice.files.push_back(sealed.files[0]);
    writeSignedManifest(twice);
    EXPECT_EQ(verify(), twice);
}

TEST_F(BundleSealTest, SealWritesNothingWhenTheWalkFails)
{
    fs::create_symlink("docs", bundle / "docs-link");
    EXPECT_THROW(seal(), SealError);
    EXPECT_FALSE(fs::exists(bundle / "vendor"));

    // A "vendor" that is a link is never written through.
    fs::remove(bundle / "docs-link");
    fs::create_directories(folder / "elsewhere");
    fs::create_directory_symlink(folder / "elsewhere", bundle / "vendor");
    EXPECT_THROW(seal(), SystemError);
    EXPECT_TRUE(fs::is_empty(folder / "elsewhere"));
}

// A listed file replaced by a link while the bundle is checked never lets the link be read:
// either the walk sees the link, or opening the file fails with ELOOP.
TEST_F(BundleSealTest, FileSwappedForALinkIsNeverFollowed)
{
    seal();
    // Were the link followed, its other content would show as a digest mismatch.
    writeFile(folder / "outside.txt", "fuera");
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        const fs::path real = bundle / "docs/readme.txt";
        // Made outside the bundle and renamed into place, so the bundle never shows them.
        const fs::path linkTemp = folder / "link";
        const fs::path fileTemp = folder / "file";
        std::error_code ignored;
        while (!stop) {
            fs::create_symlink(folder / "outside.txt", linkTemp, ignored);
            fs::rename(linkTemp, real, ignored);
            writeFile(fileTemp, "léame");
            fs::rename(fileTemp, real, ignored);
        }
    });
    int passed = 0, walkSawLink = 0, openRefused = 0;
    std::vector<std::string> others;
    for (int i = 0; i < 2000 && (openRefused == 0 || i < 200); ++i) {
        try {
            verify();
            ++passed;
        } catch (const SealError& error) {
            if (error == SealError::notRegularFile("docs/readme.txt")) ++walkSawLink;
            else others.push_back(error.description());
        } catch (const SystemError& error) {
            if (error.code() == ELOOP) ++openRefused;
            else others.push_back(error.description());
        }
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(others.empty()) << (others.empty() ? "" : others.front());
    std::cout << passed << " passed, " << walkSawLink << " links seen by the walk, " << openRefused << " refused at open\n";
}

TEST_F(BundleSealTest, ManyFilesFirstChangeInManifestOrderWins)
{
    for (int i = 0; i < 40; ++i) writeFile(bundle / "data" / ("f" + std::to_string(100 + i)), std::string(5000 + i, 'a' + i % 26));
    const HashManifest sealed = seal();
    EXPECT_EQ(sealed.files.size(), 44u);
    EXPECT_EQ(verify(), sealed);
    writeFile(bundle / "data/f130", "changed");
    writeFile(bundle / "data/f117", "changed");
    fs::remove(bundle / "data/f135");
    EXPECT_EQ(verifyFailure(), SealError::hashMismatch("data/f117"));
}

// Files are hashed side by side, yet the failure reported is the one a check in manifest order
// meets first, however long the earlier files take.
TEST_F(BundleSealTest, SeveralFailuresTheFirstInManifestOrderWins)
{
    const auto change = [](BundleSealTest& t, int file) { writeFile(t.bundle / "data" / ("f" + std::to_string(file)), "changed"); };
    struct Case {
        const char* what;
        std::function<void(BundleSealTest&)> change;
        SealError expected;
    };
    const Case cases[] = {
        {"several changed", [&](BundleSealTest& t) { for (int file : {120, 105, 112}) change(t, file); },
         SealError::hashMismatch("data/f105")},
        // The first listed data file takes far longer than all the rest, which fail.
        {"slow first file changed", [&](BundleSealTest& t) {
             writeFile(t.bundle / "data/f100", std::string(24 << 20, 'z'));
             for (int file = 101; file < 124; ++file) change(t, file);
         },
         SealError::hashMismatch("data/f100")},
        {"the last data file changed", [&](BundleSealTest& t) { change(t, 123); }, SealError::hashMismatch("data/f123")},
        {"changed before missing", [&](BundleSealTest& t) {
             change(t, 118);
             fs::remove(t.bundle / "data/f110");
             change(t, 104);
         },
         SealError::hashMismatch("data/f104")},
        {"missing before changed", [&](BundleSealTest& t) {
             fs::remove(t.bundle / "data/f105");
             change(t, 110);
         },
         SealError::fileMissing("data/f105")},
        {"a file after the data changed too", [&](BundleSealTest& t) {
             writeFile(t.bundle / "manifest.json", "{}");
             change(t, 122);
         },
         SealError::hashMismatch("data/f122")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(bundle);
        SetUp();
        writeDataFiles();
        const HashManifest sealed = seal();
        ASSERT_EQ(sealed.files.size(), 28u);
        EXPECT_EQ(sealed.files[2].path, "data/f100");
        EXPECT_EQ(verify(), sealed);
        c.change(*this);
        // Several rounds, as the files are shared out differently each time.
        for (int round = 0; round < 5; ++round) EXPECT_EQ(verifyFailure(), c.expected);
    }
}

// Files far larger than what the check may hold in memory: it reads each a piece at a time.
TEST_F(BundleSealTest, LargeBundleVerifiesWithBoundedMemory)
{
    const auto peakResidentBytes = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
    };
    constexpr std::uintmax_t largeSize = std::uintmax_t{256} << 20;
    for (const char* name : {"large/a.bin", "large/b.bin", "large/c.bin"}) {
        writeFile(bundle / name, "");
        fs::resize_file(bundle / name, largeSize); // no disk space: a hole reads as zeros
    }
    const std::int64_t before = peakResidentBytes();

    const HashManifest sealed = seal();
    EXPECT_EQ(verify(), sealed);
    EXPECT_LT(peakResidentBytes() - before, std::int64_t{64} << 20);

    VendorHashing::Sha256 zeros;
    const std::vector<std::uint8_t> megabyte(1 << 20, 0);
    for (std::uintmax_t i = 0; i < largeSize >> 20; ++i) zeros.update(megabyte);
    const std::string zerosDigest = zeros.finishHex();
    ASSERT_EQ(sealed.files.size(), 7u);
    EXPECT_EQ(sealed.files[3].path, "large/a.bin");
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(sealed.files[i].sha256, zerosDigest) << sealed.files[i].path;
}

// A check made from a call of the pool hashes what no free thread of the pool takes itself:
// with every thread of the pool in a check, each still ends.
TEST_F(BundleSealTest, EveryThreadOfThePoolVerifyingAtOnce)
{
    writeDataFiles();
    seal();
    writeFile(bundle / "data/f120", "changed");

    BlockingPool& pool = BlockingPool::shared();
    // The process-wide loop, which outlives every call of the pool that hands its end to it.
    EventLoop& loop = EventLoop::shared();
    std::latch allBusy(pool.threadCount());
    std::vector<std::promise<std::optional<SealError>>> outcomes(pool.threadCount());
    std::vector<Task<void>> calls;
    for (auto& outcome : outcomes) {
        auto check = [this, &allBusy, &outcome] {
            allBusy.arrive_and_wait();
            outcome.set_value(verifyFailure());
        };
        calls.push_back(spawn(loop.executor(), pool.run(check)));
    }
    for (auto& outcome : outcomes) {
        std::future<std::optional<SealError>> result = outcome.get_future();
        if (result.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "a check made from a call of the pool did not end within 60 s";
            std::abort();
        }
        EXPECT_EQ(result.get(), SealError::hashMismatch("data/f120"));
    }
    // Every call has ended before what it refers to goes.
    const auto callsEnded = [&calls]() -> Awaitable<void> {
        for (const Task<void>& call : calls) co_await call.wait();
    };
    loop.runToCompletion(callsEnded());
}
