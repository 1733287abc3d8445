// The service installer on a temporary data root, with a real supervisor, configuration manager and tool broker,
// artifacts written by the stored-only zip writer and served from a folder ("file:") or by the test control
// centre, and the real unzip.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Task.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "MirvaloVendor/VendorHashing.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/supervision/tests/SupervisorTestSupport.h"
#include "mirvalo_agentd/tools/ToolBroker.h"
#include "mirvalo_agentd/trust/CompositeVerifier.h"
#include "mirvalo_agentd/trust/DevVerifier.h"
#include "mirvalo_agentd/trust/VendorGateVerifier.h"
#include "mirvalo_agentd/trust/VendorTrust.h"
#include "mirvalo_agentd/updates/ServiceInstaller.h"
#include "tests/fixtures/ZipWriter.h"
#include "tests/integration/TestControlCentre.h"
#include "tests/support/JSONText.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::TestControlCentre;
using testsupport::writeFile;
using testsupport::ZipWriter;
using Kind = ServiceInstaller::InstallError::Kind;

// "extra" is text for further members, added after a comma, such as a "tools" array. Values are
// pasted in without escaping, so an id or version must hold no quotes or backslashes.
std::string manifestJSON(const std::string& id, const std::string& version, const std::string& extra = {})
{
    return R"({"id": ")" + id + R"(", "version": ")" + version
        + R"(", "displayName": "Servicio", "executables": {"linux-x86_64": "bin/service"})"
        + (extra.empty() ? "" : ", " + extra) + "}";
}

// A bundle folder `folder` (a name ending in ".mirvaloservice" or not) with `manifest` and an executable.
ZipWriter& addBundle(ZipWriter& zip, const std::string& folder, const std::string& manifest)
{
    // Gives the same writer back, so calls can be nested to put two bundles in one archive or
    // chained to add entries. Mode 0755 makes the service executable once extracted.
    return zip.folder(folder)
        .file(folder + "/manifest.json", manifest)
        .folder(folder + "/bin")
        .file(folder + "/bin/service", "#!/bin/sh\nexit 0\n", 0755);
}

std::string digestOf(const fs::path& file)
{
    return VendorHashing::sha256Hex(readFile(file));
}

std::string upper(std::string text)
{
    // The cast to unsigned char is needed because toupper is undefined for a negative char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every path under `folder`, relative to it.
std::set<std::string> treeOf(const fs::path& folder)
{
    // Errors end the walk without throwing, so a missing folder gives an empty set just as an
    // empty one does. As a set, two listings compare equal whatever order the disk returns them
    // in.
    std::set<std::string> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        paths.insert(it->path().lexically_relative(folder).string());
    return paths;
}

// Holds the real collaborators on the harness's loop and a folder for the artifacts. Installers
// are made on demand and share those collaborators, so what one installs is visible to the next
// one in the same test.
class ServiceInstallerTest : public ::testing::Test {
protected:
    ServiceInstallerTest()
    {
        fs::create_directories(root() / "services");
        fs::create_directories(root() / "staging");
        configManager = std::make_shared<ConfigManager>(harness.loop().executor(), root() / "config", logger);
        broker = ToolBroker::make(harness.loop().executor(), nullptr, logger, root() / "run" / "payloads");
        // Starts the supervisor with no services, so those found later were brought in by the
        // test's own installs.
        harness.bootstrap({});
    }

    // The variable belongs to the whole process. Left set, the low bound of one test would apply
    // to the tests that run after it.
    ~ServiceInstallerTest() override { ::unsetenv("MIRVALO_ARTIFACT_MAX_BYTES"); }

    const fs::path& root() { return harness.root(); }

    // The default checks with the development verifier and has no vendor gate. The seal test
    // passes one gate in both places.
    ServiceInstaller installer(std::shared_ptr<const BundleVerifier> verifier = std::make_shared<DevVerifier>(),
        std::shared_ptr<const VendorGateVerifier> vendorGate = nullptr)
    {
        return ServiceInstaller({.rootURL = root(),
            .verifier = std::move(verifier),
            .vendorGate = std::move(vendorGate),
            .supervisor = harness.supervisorPointer(),
            .configManager = configManager,
            .broker = broker,
            .logger = logger});
    }

    // Writes the artifact `name` into the artifacts folder; gives its path.
    fs::path artifact(const std::string& name, const ZipWriter& zip)
    {
        const fs::path path = artifacts.path() / name;
        zip.write(path);
        return path;
    }
    static std::string fileURL(const fs::path& path) { return "file://" + path.string(); }

    JSONValue install(const std::string& url, const std::string& sha256, bool start = false)
    {
        // The temporary installer lives until the end of the full expression, and run() returns
        // only when the install has finished, so the coroutine does not outlive its installer.
        return harness.run(installer().install(url, sha256, start));
    }

    // The failure of an install, as the control centre would read it.
    std::string failure(const std::function<Awaitable<JSONValue>()>& operation)
    {
        // Takes a function and not a ready operation, so that an exception thrown while the
        // operation is being made is caught here as well.
        try {
            harness.run(operation());
        } catch (const std::exception& error) {
            // The project's errors give their own description; any other exception falls back to
            // what().
            const auto* described = dynamic_cast<const Error*>(&error);
            return described ? described->description() : error.what();
        }
        // No expected text looks like this, so an install that wrongly succeeds shows up as a
        // readable mismatch.
        return "(no falló)";
    }
    std::string installFailure(const std::string& url, const std::string& sha256)
    {
        // Kept in a variable so that it is still alive while failure() runs the coroutine made by
        // the lambda.
        const ServiceInstaller chosen = installer();
        return failure([&] { return chosen.install(url, sha256, false); });
    }

    testsupport::SupervisorHarness harness;
    Logger logger = harness.logs().logger();
    std::shared_ptr<ConfigManager> configManager;
    std::shared_ptr<ToolBroker> broker;
    TemporaryFolder artifacts;
};

TEST_F(ServiceInstallerTest, InstallsUnderTheZipFolderNameFromAFileOrHttpWithADigestInEitherCase)
{
    // The archive carries a metadata folder and a loose text file beside the bundle. Neither
    // counts as a second bundle, and the metadata folder does not reach "services".
    ZipWriter zip;
    addBundle(zip, "Reloj.mirvaloservice",
        manifestJSON("org.demo.clock", "1.2.0",
            R"("tools": [{"name": "clock.now", "description": "Hora actual", "inputSchema": {"type": "object"}}])"))
        .folder("__MACOSX")
        .file("__MACOSX/._Reloj.mirvaloservice", "metadata")
        .file("LEEME.txt", "léeme");
    const fs::path zipped = artifact("clock.zip", zip);

    // The digest is given in upper case, the HTTP install below uses lower case, and both are
    // accepted.
    EXPECT_EQ(testsupport::text(install(fileURL(zipped), upper(digestOf(zipped)))),
        R"({"installed":"org.demo.clock","started":false,"version":"1.2.0"})");
    EXPECT_TRUE(fs::is_regular_file(root() / "services/Reloj.mirvaloservice/manifest.json"));
    EXPECT_FALSE(fs::exists(root() / "services/__MACOSX"));
    EXPECT_TRUE(treeOf(root() / "staging").empty());
    EXPECT_EQ(harness.stateOf("org.demo.clock"), ServiceState::configured);
    // The folder keeps its name from the archive, "Reloj.mirvaloservice", although the service's
    // id is org.demo.clock.
    EXPECT_EQ(harness.entry("org.demo.clock")->registered.bundleURL, root() / "services/Reloj.mirvaloservice");
    // The installation also has to reach the configuration manager and the tool broker, not just
    // the supervisor; this check and the next one look at each of them.
    EXPECT_TRUE(harness.run(configManager->currentEpochs()).contains("org.demo.clock"));
    const JSONValue::Array tools = harness.run(broker->list("mirvaloctl-test", true));
    // Stops the test before tools[0] is read from an empty list. The qualified name is the
    // service's id, a slash and the tool's own name.
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(*tools[0].find("qualified")->stringValue(), "org.demo.clock/clock.now");
    EXPECT_EQ(harness.logs().count("servicio instalado"), 1u);

    // Over HTTP, another service; "started" repeats the request.
    TestControlCentre cc(TestControlCentre::Transport::http);
    ZipWriter other;
    addBundle(other, "alarm.mirvaloservice", manifestJSON("org.demo.alarm", "0.1.0"));
    const fs::path served = artifact("alarm.zip", other);
    cc.serveArtifactsFrom(artifacts.path());
    // The platform disabled: the start does nothing, the reply still says true.
    harness.run(harness.supervisor().disablePlatform());
    EXPECT_EQ(testsupport::text(install(cc.artifactURL("alarm.zip"), digestOf(served), true)),
        R"({"installed":"org.demo.alarm","started":true,"version":"0.1.0"})");
    EXPECT_EQ(harness.stateOf("org.demo.alarm"), ServiceState::configured);
}

// Each row on a fresh artifact; afterwards staging is empty and "services" as it was.
TEST_F(ServiceInstallerTest, RefusesWithTheTextTheControlCentreReadsAndLeavesNothingBehind)
{
    TestControlCentre cc(TestControlCentre::Transport::http);
    cc.serveArtifactsFrom(artifacts.path());

    ZipWriter installed;
    addBundle(installed, "held.mirvaloservice", manifestJSON("org.demo.held", "1.0.0"));
    const fs::path heldZip = artifact("held.zip", installed);
    // Installed before the table runs, so that the "already installed" row meets a service that is
    // registered.
    install(fileURL(heldZip), digestOf(heldZip));
    // A bare folder with no manifest, so no service is known by it. It serves the row where the id
    // is new but the destination's name is taken.
    fs::create_directories(root() / "services/stray.mirvaloservice");

    ZipWriter good;
    addBundle(good, "good.mirvaloservice", manifestJSON("org.demo.good", "1.0.0"));
    const fs::path goodZip = artifact("good.zip", good);
    cc.artifactStatus("missing.zip", 404);
    writeFile(artifacts.path() / "notzip.zip", "esto no es un zip");
    ZipWriter two, nested, wrongCase, invalid, dependent, again, stray;
    // The inner call returns the writer, and the outer one adds the second bundle to the same
    // archive.
    addBundle(addBundle(two, "a.mirvaloservice", manifestJSON("org.demo.a", "1.0.0")), "b.mirvaloservice",
        manifestJSON("org.demo.b", "1.0.0"));
    // Here the bundle is one level down, inside "inner". Only the root of the archive is searched,
    // so this counts as zero bundles, as does the next archive, whose suffix differs in case.
    addBundle(nested.folder("inner"), "inner/a.mirvaloservice", manifestJSON("org.demo.a", "1.0.0"));
    addBundle(wrongCase, "a.MirvaloService", manifestJSON("org.demo.a", "1.0.0"));
    addBundle(invalid, "bad.mirvaloservice", R"({"id": "org.demo.bad"})");
    addBundle(dependent, "dep.mirvaloservice",
        manifestJSON("org.demo.dep", "1.0.0", R"("dependencies": [{"service": "org.demo.absent", "version": ">=1.0.0"}])"));
    // The folder has another name but the id is that of the installed service, so the refusal
    // rests on the id.
    addBundle(again, "held-2.mirvaloservice", manifestJSON("org.demo.held", "2.0.0"));
    addBundle(stray, "stray.mirvaloservice", manifestJSON("org.demo.stray", "1.0.0"));
    const std::string goodDigest = digestOf(goodZip);

    struct Case {
        const char* name;
        std::string url;
        std::string sha256; // empty: the artifact's own
        std::string text;   // the whole text, or its start when it ends with "…"
    };
    // Writes the archive while the table is being built, so those files exist before the first row
    // runs.
    const auto file = [&](const std::string& name, const ZipWriter& zip) { return fileURL(artifact(name, zip)); };
    // Rows with the digest "00" fail before the digest is compared. "ABCDEF" comes back as
    // "abcdef", so the expected digest is lowered first, but a leading blank is not trimmed: the
    // message shows two spaces, its own and the digest's.
    const Case cases[] = {
        {"url that does not parse", "no es una url", "00", "url inválida: no es una url"},
        {"another scheme", "ftp://127.0.0.1/a.zip", "00", "descarga falló: esquema de URL no admitido: ftp"},
        {"HTTP status", cc.artifactURL("missing.zip"), "00", "descarga falló: HTTP 404"},
        {"transport", "http://127.0.0.1:1/a.zip", "00", "descarga falló: no se pudo conectar con 127.0.0.1:1: …"},
        {"file: missing", fileURL(artifacts.path() / "absent.zip"), "00",
            "descarga falló: no se pudo abrir " + (artifacts.path() / "absent.zip").string() + ": …"},
        {"file: a folder", fileURL(artifacts.path()), "00",
            "descarga falló: no es un archivo regular: " + artifacts.path().string()},
        {"digest", cc.artifactURL("good.zip"), "ABCDEF",
            "sha256 no coincide: esperado abcdef, descargado " + goodDigest},
        {"digest with blanks", cc.artifactURL("good.zip"), " " + goodDigest, "sha256 no coincide: esperado  " + goodDigest + "…"},
        {"not a zip", fileURL(artifacts.path() / "notzip.zip"), "", "artefacto inválido: no se pudo extraer: unzip falló (diag 9)"},
        {"two bundles", file("two.zip", two), "",
            "artefacto inválido: el zip debe contener exactamente un *.mirvaloservice en su raíz (contiene 2)"},
        {"nested bundle", file("nested.zip", nested), "",
            "artefacto inválido: el zip debe contener exactamente un *.mirvaloservice en su raíz (contiene 0)"},
        {"suffix in another case", file("case.zip", wrongCase), "",
            "artefacto inválido: el zip debe contener exactamente un *.mirvaloservice en su raíz (contiene 0)"},
        {"invalid manifest", file("invalid.zip", invalid), "", "manifest ilegible: version: falta el campo obligatorio"},
        {"missing dependency", file("dep.zip", dependent), "",
            "dependencias: org.demo.dep depende de org.demo.absent, ausente"},
        {"already installed", file("again.zip", again), "",
            "org.demo.held ya está instalado (v2.0.0) — usa service.update"},
        {"destination exists", file("stray.zip", stray), "", "artefacto inválido: ya existe stray.mirvaloservice en services/"},
    };
    // Taken after the held service and the stray folder are in place, since both must still be
    // there unchanged after each refusal.
    const std::set<std::string> servicesBefore = treeOf(root() / "services");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sha256 = c.sha256;
        if (sha256.empty()) sha256 = digestOf(artifacts.path() / fs::path(c.url.substr(7)).filename());
        const std::string text = installFailure(c.url, sha256);
        if (c.text.ends_with("…")) {
            // The ellipsis takes three bytes in UTF-8, so its length is asked for and not assumed
            // to be one.
            const std::string start = c.text.substr(0, c.text.size() - std::string("…").size());
            EXPECT_TRUE(text.starts_with(start)) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_TRUE(treeOf(root() / "staging").empty());
        EXPECT_EQ(treeOf(root() / "services"), servicesBefore);
    }
    // A service refused for its missing dependency must not stay registered with the supervisor.
    EXPECT_FALSE(harness.run(harness.supervisor().knownService("org.demo.dep")));
    EXPECT_EQ(harness.entry("org.demo.held")->registered.manifest.version, "1.0.0");

    // A staging folder that cannot be made: the file system's own text, nothing changed.
    fs::remove(root() / "staging");
    writeFile(root() / "staging", "");
    EXPECT_TRUE(installFailure(fileURL(goodZip), goodDigest).starts_with("no se pudo crear " + (root() / "staging").string()));
    EXPECT_EQ(treeOf(root() / "services"), servicesBefore);
}

// Archives that would write outside their folder or leave something other than files and folders: refused
// before or right after unzip, nothing outside staging touched, staging gone even with folders without access.
TEST_F(ServiceInstallerTest, RefusesHostileArchivesAndWritesNothingOutsideStaging)
{
    TemporaryFolder outside;
    // A folder for the links to point at. If something were written through one, it would appear
    // under "target" and the listing at the end of the row would differ.
    fs::create_directories(outside.path() / "target");
    const std::string outsidePath = outside.path().string();
    const std::string bundle = manifestJSON("org.demo.evil", "1.0.0");
    // The archive is described by a function, so each row fills a writer of its own.
    struct Case {
        const char* name;
        std::function<void(ZipWriter&)> build;
        std::string text;
    };
    // Two kinds of refusal: an entry whose path leads out of the folder, and an entry that is
    // neither file nor folder. Both end with the entry's name exactly as the archive has it,
    // backslashes included.
    const std::string escape = "artefacto inválido: no se pudo extraer: entrada fuera de la carpeta: ";
    const std::string notFile = "artefacto inválido: no se pudo extraer: entrada que no es archivo ni carpeta: ";
    const Case cases[] = {
        {"link out, written through",
            [&](ZipWriter& zip) {
                // The order of the entries matters. The link comes first and the file after it is
                // named as lying below the link, so extracting them in turn would write into
                // "target".
                addBundle(zip, "e.mirvaloservice", bundle)
                    .link("e.mirvaloservice/out", outsidePath + "/target")
                    .file("e.mirvaloservice/out/pwned", "x");
            },
            escape + "e.mirvaloservice/out/pwned"},
        {"the bundle itself a link",
            [&](ZipWriter& zip) { zip.link("e.mirvaloservice", outsidePath + "/target"); },
            notFile + "e.mirvaloservice"},
        {"parent component",
            [&](ZipWriter& zip) { addBundle(zip, "e.mirvaloservice", bundle).file("e.mirvaloservice/../../../pwned", "x"); },
            escape + "e.mirvaloservice/../../../pwned"},
        {"backslash parent",
            [&](ZipWriter& zip) { addBundle(zip, "e.mirvaloservice", bundle).file("e.mirvaloservice\\..\\..\\pwned", "x"); },
            escape + "e.mirvaloservice\\..\\..\\pwned"},
        {"absolute name",
            [&](ZipWriter& zip) { addBundle(zip, "e.mirvaloservice", bundle).file(outsidePath + "/pwned", "x"); },
            escape + outsidePath + "/pwned"},
        {"encrypted entry",
            [&](ZipWriter& zip) {
                // Entries that unzip cannot extract end in its own failure. The row compares only
                // the start of the text and leaves the diagnostic number open.
                addBundle(zip, "e.mirvaloservice", bundle).encryptedFile("e.mirvaloservice/secret", std::string(40, 's'));
            },
            "artefacto inválido: no se pudo extraer: unzip falló (diag …"},
        {"folders without access, and a link",
            [&](ZipWriter& zip) {
                // Folders with mode 0 cannot be listed or emptied by an ordinary owner until
                // access is given back, so the removal of the staging folder has to deal with
                // them. The link is what gets the archive refused.
                addBundle(zip, "e.mirvaloservice", bundle)
                    .folder("e.mirvaloservice/locked", 0)
                    .folder("e.mirvaloservice/locked/deeper", 0)
                    .file("e.mirvaloservice/locked/deeper/file", "x", 0)
                    .link("e.mirvaloservice/link", "/etc/passwd");
            },
            notFile + "e.mirvaloservice/link"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZipWriter zip;
        c.build(zip);
        // A number in the name gives each row its own file in the artifacts folder.
        const fs::path zipped = artifact("hostile-" + std::to_string(++number) + ".zip", zip);
        const std::string text = installFailure(fileURL(zipped), digestOf(zipped));
        if (c.text.ends_with("…")) {
            EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - std::string("…").size()))) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
        // Exactly one entry: nothing new beside "target" and nothing inside it.
        EXPECT_TRUE(treeOf(outside.path()) == std::set<std::string>{"target"});
        EXPECT_TRUE(treeOf(root() / "staging").empty());
        EXPECT_TRUE(treeOf(root() / "services").empty());
        // Looks in the data root itself, which the checks of "staging" and "services" do not
        // cover.
        EXPECT_FALSE(fs::exists(root() / "pwned"));
    }
}

// $MIRVALO_ARTIFACT_MAX_BYTES bounds the download: a larger declared length is refused before the body, a
// chunked body is cut at the bound.
TEST_F(ServiceInstallerTest, ALowBoundRefusesALargeDeclaredLengthEarlyAndCutsAChunkedBody)
{
    // Without the variable the bound is 2 to the 30th, 1073741824 bytes. "12x" gives the same
    // default and is not read as 12, so a malformed value does not shrink the bound.
    EXPECT_EQ(ServiceInstaller::maxArtifactBytes(), std::uint64_t(1) << 30);
    ::setenv("MIRVALO_ARTIFACT_MAX_BYTES", "12x", 1);
    EXPECT_EQ(ServiceInstaller::maxArtifactBytes(), std::uint64_t(1) << 30);
    ::setenv("MIRVALO_ARTIFACT_MAX_BYTES", "1000", 1);
    EXPECT_EQ(ServiceInstaller::maxArtifactBytes(), 1000u);

    TestControlCentre cc(TestControlCentre::Transport::http);
    cc.serveArtifactsFrom(artifacts.path());
    // Ten bytes under a declared length of a million: a client that read the body would fail on the short
    // body instead.
    writeFile(artifacts.path() / "short.zip", "0123456789");
    cc.artifactAnswer("short.zip", {.declaredLength = 1000000});
    writeFile(artifacts.path() / "long.zip", std::string(5000, 'z'));
    // A chunked answer declares no length, so the excess shows only as the bytes arrive: 5000 of
    // them against a bound of 1000.
    cc.artifactAnswer("long.zip", {.chunked = true});
    ZipWriter small;
    addBundle(small, "s.mirvaloservice", manifestJSON("org.demo.small", "1.0.0"));
    const fs::path smallZip = artifact("small.zip", small);
    // The precondition of the last check. A small archive that grew past the bound would be
    // refused for its size.
    ASSERT_LT(fs::file_size(smallZip), 1000u);
    cc.artifactAnswer("small.zip", {.chunked = true});

    for (const char* name : {"short.zip", "long.zip"}) {
        SCOPED_TRACE(name);
        // Both ways of passing the bound give the same text, and they do so before the digest "00"
        // is compared.
        EXPECT_EQ(installFailure(cc.artifactURL(name), "00"), "descarga falló: el artefacto supera 1000 bytes");
        EXPECT_TRUE(treeOf(root() / "staging").empty());
    }
    // The bound holds for local files too, not only for downloads over HTTP.
    EXPECT_EQ(installFailure(fileURL(artifacts.path() / "long.zip"), "00"), "descarga falló: el artefacto supera 1000 bytes");
    // Under the bound, chunked or not, it installs.
    EXPECT_EQ(*install(cc.artifactURL("small.zip"), digestOf(smallZip)).find("installed")->stringValue(), "org.demo.small");
}

TEST_F(ServiceInstallerTest, ACancelledInstallRemovesItsStagingFolder)
{
    TestControlCentre cc(TestControlCentre::Transport::http);
    cc.serveArtifactsFrom(artifacts.path());
    // The control centre holds its answer to this request, so the install stays in the middle of
    // its download until it is cancelled.
    cc.script(testsupport::json(R"({"endpoint": "GET /artifacts/held.zip", "hold": true})"));
    // The installer and the address are parameters and not captures. A coroutine copies its
    // parameters into its frame, while captures live in the lambda object, a temporary that is
    // gone after this statement.
    auto task = spawn(harness.loop().executor(), [](ServiceInstaller chosen, std::string url) -> Awaitable<JSONValue> {
        co_return co_await chosen.install(url, "00", true);
    }(installer(), cc.artifactURL("held.zip")));
    // Waits until the staging folder exists and the request has arrived. Cancelling sooner could
    // end the install before there was anything to remove.
    ASSERT_TRUE(testsupport::eventually([&] { return treeOf(root() / "staging").size() >= 1 && cc.requests().size() == 1; }));
    task.cancel();
    EXPECT_THROW(harness.run(task.wait()), CancelledError);
    EXPECT_TRUE(treeOf(root() / "staging").empty());
    // Lets the held answer go once the checks are done.
    cc.release();
}

// The service's version is recorded only once its bundle is in "services": an install refused after the seal
// check leaves the recorded versions alone, so the installed older version still passes the gate.
TEST_F(ServiceInstallerTest, ARefusedNewerVersionLeavesTheRecordedVersionAndTheInstalledOneStillPasses)
{
    const Ed25519KeyPair vendorKey(std::vector<std::uint8_t>(32, 7), "vendor-test");
    // Written before the trust is loaded, since loadIfProvisioned reads it from the root.
    writeFile(root() / "vendor/allowlist.json",
        MirvaloJSON::encode(VendorAllowlist{1, {vendorKey.vendorKey()}}.toJSON()));
    const auto trust = VendorTrust::loadIfProvisioned(root(), logger);
    ASSERT_TRUE(trust);
    // With this mode the gate checks a seal but leaves recording the version to its caller, here
    // the installer.
    const auto stagingGate = std::make_shared<VendorGateVerifier>(trust, VendorGateVerifier::Commit::byCaller);

    // Builds the bundle in a folder that lasts for this call only. The archive is written to the
    // artifacts folder before that one is removed, so the returned path stays valid.
    const auto sealedZip = [&](const std::string& name, const std::string& version, std::int64_t monotonic) {
        TemporaryFolder folder;
        const fs::path bundle = folder.path() / "clock.mirvaloservice";
        writeFile(bundle / "manifest.json", manifestJSON("org.demo.clock", version));
        writeFile(bundle / "bin/service", "#!/bin/sh\nexit 0\n");
        fs::permissions(bundle / "bin/service", fs::perms::owner_all);
        // Sealed after the files and the mode are in place and before packing, so that the seal
        // travels inside the archive.
        BundleSeal::seal(bundle, "org.demo.clock", HashManifest::ArtifactType::service, version, monotonic,
            *MirvaloJSON::parseDate("2099-01-01T00:00:00Z"), vendorKey);
        ZipWriter zip;
        zip.tree(bundle, "clock.mirvaloservice");
        return artifact(name, zip);
    };
    const fs::path v1 = sealedZip("v1.zip", "1.0.0", 1);
    const fs::path v2 = sealedZip("v2.zip", "2.0.0", 2);

    const ServiceInstaller gated = installer(stagingGate, stagingGate);
    harness.run(gated.install(fileURL(v1), digestOf(v1), false));
    // The record after the first install, with version 1. It is the reference for the comparison
    // below.
    const std::string recorded = readFile(root() / "vendor/installed.json");
    EXPECT_NE(recorded.find("\"org.demo.clock\":1"), std::string::npos) << recorded;

    EXPECT_EQ(failure([&] { return gated.install(fileURL(v2), digestOf(v2), false); }),
        "org.demo.clock ya está instalado (v2.0.0) — usa service.update");
    // The refused bundle was sealed with version 2 and its seal was accepted, yet the file must be
    // the same to the byte.
    EXPECT_EQ(readFile(root() / "vendor/installed.json"), recorded);

    // The next start: a trust loaded again, and the committing gate of a scan, still take v1.
    const auto reloaded = VendorTrust::loadIfProvisioned(root(), logger);
    // Had 2 been recorded, the installed bundle with its 1 would now be refused as a rollback. The
    // trust is read again from disk, so the result does not depend on what the first one held in
    // memory.
    const VendorGateVerifier startGate(reloaded);
    const auto loaded = ServiceRegistry::loadBundle(root() / "services/clock.mirvaloservice", startGate);
    // The text after the check is evaluated only when the check fails, so std::get does not throw
    // when the bundle loads.
    EXPECT_TRUE(std::holds_alternative<RegisteredService>(loaded))
        << std::get<ServiceRegistry::LoadError>(loaded).description();
}

// Needs just a loop, because no command in its table gets as far as a supervisor.
class ServiceInstallCommand : public testsupport::LoopFixture {};

TEST_F(ServiceInstallCommand, TakesUrlAndDigestAsTextsAndStartOnlyAsTrue)
{
    TemporaryFolder root;
    // Without a supervisor: every well-formed command reaches the installer and fails at its download.
    const auto installer = std::make_shared<const ServiceInstaller>(ServiceInstaller::Parts{
        .rootURL = root.path(), .verifier = nullptr, .vendorGate = nullptr,
        .supervisor = nullptr, .configManager = nullptr, .broker = nullptr, .logger = Logger("test", "installer")});
    struct Case {
        const char* name;
        const char* params;
        std::int64_t code;
        std::string message;
    };
    const std::string demand = "service.install exige {url, sha256, start?}";
    // -32602 is the JSON-RPC code for invalid parameters, and an install error is reported under
    // it too. In the last row "start" is a text, yet the command is not rejected for its form: it
    // goes on to the installer, whose message about the address comes back.
    const Case cases[] = {
        {"not an object", R"([1])", -32602, demand},
        {"null", "null", -32602, demand},
        {"no sha256", R"({"url": "file:///x"})", -32602, demand},
        {"url not a text", R"({"url": 5, "sha256": "00"})", -32602, demand},
        {"an install error", R"({"url": "nada", "sha256": "00", "start": "yes"})", -32602, "url inválida: nada"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            run(ServiceInstaller::handleInstallCommand(installer, MirvaloJSON::decode(c.params)));
            // Reached only when the command did not throw; without it, a row that was wrongly
            // accepted would pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const JSONRPCError& error) {
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

} // namespace
} // namespace mirvalo
