// The agent's own files under its data root, as the agent reads them back: a user or another
// process may have left anything in them. Whatever a file holds, reading it never fails and
// never throws; a file that decodes gives exactly its content, any other gives the documented
// fallback; what the agent then writes reads back as written.
//
// Input: one selector byte, then the bytes of the file it names:
//   0 run/pids.json            (PidRegistry)
//   1 vendor/allowlist.json    (VendorTrust: the allowlist)
//   2 vendor/installed.json    (VendorTrust: the installed versions)
//   3 config/control.json      (the supervisor's kill switches)
//   4 config/flags.json        (FeatureFlagStore)
//   5 services/Fuzz.mirvaloservice/manifest.json (ServiceRegistry)
//   6 the machine-id file      (DeviceFingerprint)
//   7 a secret's file          (FileSecretsStore)
// The agent's sources are built into this program: its library brings the whole async kit.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloRuntime/Logger.h"
#include "fuzz/FuzzSupport.h"
#include "mirvalo_agentd/supervision/ControlState.h"
#include "mirvalo_agentd/controlcentre/DeviceFingerprint.h"
#include "mirvalo_agentd/configuration/FeatureFlagStore.h"
#include "mirvalo_agentd/supervision/PidRegistry.h"
#include "mirvalo_agentd/configuration/SecretsStore.h"
#include "mirvalo_agentd/supervision/ServiceRegistry.h"
#include "mirvalo_agentd/trust/VendorTrust.h"

using namespace mirvalo;
namespace fs = std::filesystem;

namespace {

// Set once, by LLVMFuzzerInitialize before the first input; the targets dereference it without a
// check. Files under it outlive an input, so each target rewrites or removes the ones its
// expectations depend on.
const fs::path* root = nullptr;

// LLVMFuzzerInitialize spells this folder out a second time when it creates the directories, so
// the two names must change together.
const char* const bundleName = "Fuzz.mirvaloservice";
const char* const probeId = "net.kelvandor.fuzz.probe";
// A fixed allowlist for vendorInstalled, which requires a load without log lines and so leaves the
// installed versions as the only varying file.
const char* const validAllowlist = R"({"keys":[{"keyId":"k","publicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}],"revision":1})";

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A logger whose lines are kept in `lines`.
Logger collectingLogger(std::vector<std::string>& lines)
{
    Logger logger("net.kelvandor.mirvalo.agentd", "Fuzz");
    // The sink keeps a reference to `lines`, so the vector must outlive the logger and whatever
    // holds it. Callers declare the vector first, which makes it the last to be destroyed.
    logger.setSink([&lines](std::string_view line) { lines.emplace_back(line); });
    return logger;
}

// What `text` decodes to as a record of type T, or nothing.
template <typename T>
std::optional<T> decodeText(std::string_view text)
{
    // Text that does not parse and a tree of the wrong shape both end as nothing; an exception
    // other than DecodingError still escapes and stops the run.
    const std::optional<boost::json::value> tree = fuzz::parseTree(text);
    if (!tree) return std::nullopt;
    return fuzz::attempt([&] { return readJSON<T>(*tree); });
}

// Accepts every bundle by returning without throwing, so that fuzzed manifests are not turned away
// by the verifier.
class AcceptingVerifier final : public BundleVerifier {
public:
    void verify(const fs::path&, const ServiceManifest&) const override {}
};

void pidRegistry(std::string_view text)
{
    const fs::path file = *root / "run" / "pids.json";
    fuzz::writeFile(file, text);
    std::vector<std::string> lines;
    const PidRegistry registry(file, collectingLogger(lines));

    std::vector<PidRegistry::Entry> expected =
        decodeText<std::vector<PidRegistry::Entry>>(text).value_or(std::vector<PidRegistry::Entry>{});
    fuzz::check(registry.entries() == expected, "pids.json no se lee tal cual (o vacío si no decodifica)");

    // A start recorded over whatever was there, then its end: both written files read back.
    std::erase_if(expected, [](const PidRegistry::Entry& entry) { return entry.serviceId == probeId; });
    // A path inside the scratch folder where no target creates a file, so the recorded entry names
    // a program that does not exist.
    const std::string missing = (*root / "no-such-program").string();
    registry.record(probeId, 4242, missing);
    // Recording must drop earlier entries with the same id and append the new one. If the file
    // lists a, probe, b, the registry must hold a, b, probe after record and a, b after remove,
    // with the order of the others unchanged.
    std::vector<PidRegistry::Entry> withProbe = expected;
    withProbe.push_back({probeId, 4242, missing});
    fuzz::check(registry.entries() == withProbe, "pids.json escrito no se lee igual", readFile(file));
    registry.remove(probeId);
    fuzz::check(registry.entries() == expected, "pids.json sin la entrada no se lee igual", readFile(file));
    // Never reapOrphans(): the pids come from the input and may name real processes.
}

std::shared_ptr<VendorTrust> loadTrust(std::vector<std::string>& lines)
{
    // The clock is fixed so that an input gives the same result in every run, which a saved
    // failing input needs to be reproducible.
    return VendorTrust::loadIfProvisioned(*root, collectingLogger(lines),
                                          [] { return Date(std::chrono::seconds(1767225600)); });
}

void vendorAllowlist(std::string_view text)
{
    const fs::path folder = *root / VendorTrust::folderName;
    fuzz::writeFile(folder / VendorTrust::allowlistName, text);
    // An earlier input of vendorInstalled may have left this file, and its content must not
    // influence a check on the allowlist alone. Removing a file that is not there is no error.
    fs::remove(folder / VendorTrust::installedName);
    std::vector<std::string> lines;
    const std::shared_ptr<VendorTrust> trust = loadTrust(lines);
    fuzz::check(trust != nullptr, "una allowlist legible no provee el gate");

    const std::optional<boost::json::value> tree = fuzz::parseTree(text);
    const std::optional<VendorAllowlist> decoded = tree ? fuzz::decodeRecord<VendorAllowlist>(*tree) : std::nullopt;
    if (decoded) {
        fuzz::check(trust->allowlist() == *decoded && lines.empty(), "una allowlist válida no se carga tal cual");
        fuzz::checkRoundTrip(*decoded, "VendorAllowlist");
    } else {
        fuzz::check(trust->allowlist() == VendorAllowlist{}, "una allowlist inválida no da la vacía");
        // The spaces make the level match as a word of its own, and the count demands exactly one
        // line for the rejected file.
        fuzz::check(lines.size() == 1 && lines[0].find(" critical ") != std::string::npos,
                    "una allowlist inválida no deja una línea critical");
    }
}

void vendorInstalled(std::string_view text)
{
    const fs::path folder = *root / VendorTrust::folderName;
    fuzz::writeFile(folder / VendorTrust::allowlistName, validAllowlist);
    fuzz::writeFile(folder / VendorTrust::installedName, text);
    std::vector<std::string> lines;
    const std::shared_ptr<VendorTrust> trust = loadTrust(lines);
    fuzz::check(trust != nullptr && lines.empty(), "installed.json cambia la carga de la allowlist");

    using Installed = std::map<std::string, std::int64_t>;
    Installed expected = decodeText<Installed>(text).value_or(Installed{});
    // Versions can only be asked for one id at a time, so surplus entries cannot be listed. Every
    // expected id is compared, and probeId stands as the sample of an id that must have no version
    // unless the map contains it.
    auto checkHolds = [&](const VendorTrust& loaded, const Installed& versions, const char* what) {
        for (const auto& [artifactId, monotonic] : versions)
            fuzz::check(loaded.snapshot(artifactId).installedMonotonic == monotonic, what, artifactId);
        fuzz::check(!loaded.snapshot(probeId).installedMonotonic || versions.contains(probeId), what, probeId);
    };
    checkHolds(*trust, expected, "installed.json no se lee tal cual");

    // A raise is written and a new load finds every version again.
    const std::int64_t raised = std::numeric_limits<std::int64_t>::max();
    // The largest 64-bit value can never be lower than what the input already held for probeId, so
    // this commit is never a step back. If the input held the same value, the expected map simply
    // stays as it was.
    trust->commitInstalled(probeId, raised);
    expected[probeId] = raised;
    // The conditional is needed because arguments are evaluated even when the check passes, and
    // lines[0] on an empty vector is undefined.
    fuzz::check(lines.empty(), "no se pudo escribir installed.json", lines.empty() ? "" : lines[0]);
    const std::string written = readFile(folder / VendorTrust::installedName);
    fuzz::check(decodeText<Installed>(written) == expected, "installed.json escrito no se lee igual", written);
    std::vector<std::string> again;
    // A second instance is loaded because the first could answer from memory. The temporary lives
    // until checkHolds returns.
    checkHolds(*loadTrust(again), expected, "installed.json escrito no se carga igual");
}

void controlState(std::string_view text)
{
    const fs::path file = *root / "config" / "control.json";
    fuzz::writeFile(file, text);
    const std::optional<ControlState> state = ControlState::read(file);
    // Either the file is an object with both members of the right types, or it is not read.
    const std::optional<boost::json::value> tree = fuzz::parseTree(text);
    // Worked out by hand from the tree, so that the reader is not measured against its own
    // decoder. {"quarantined":["a"],"platformDisabled":false} must be read, also with extra
    // members; with ["a",1] as the list, or with either member absent, it must not.
    bool wellFormed = false;
    if (tree && tree->is_object()) {
        const boost::json::object& object = tree->as_object();
        const auto* ids = object.if_contains("quarantined");
        const auto* disabled = object.if_contains("platformDisabled");
        wellFormed = ids && ids->is_array() && disabled && disabled->is_bool();
        if (wellFormed)
            for (const boost::json::value& id : ids->as_array()) wellFormed = wellFormed && id.is_string();
    }
    fuzz::check(state.has_value() == wellFormed, "control.json se lee cuando no debe, o no se lee cuando debe");
    if (!state) return;

    const std::string encoded = state->encode();
    fuzz::writeFile(file, encoded);
    // Both sides are optionals and `state` holds a value here, so a failed read trips this check
    // just as a different value does.
    fuzz::check(ControlState::read(file) == state, "control.json escrito no se lee igual", encoded);
}

void featureFlags(std::string_view text)
{
    const fs::path file = *root / "config" / "flags.json";
    fuzz::writeFile(file, text);
    const FeatureFlags flags = FeatureFlagStore(file).current();
    // Only a member that is literally false turns a feature off: {"a":false,"b":true,"c":0}
    // disables just a. Text that does not parse, or is not an object, disables nothing.
    FeatureFlags expected;
    if (const std::optional<boost::json::value> tree = fuzz::parseTree(text); tree && tree->is_object()) {
        for (const auto& member : tree->as_object())
            if (member.value().is_bool() && !member.value().as_bool()) expected.disabled.emplace(member.key());
    }
    fuzz::check(flags == expected, "flags.json no apaga exactamente las funciones en false");
}

void serviceBundle(std::string_view text)
{
    const fs::path services = *root / "services";
    fuzz::writeFile(services / bundleName / "manifest.json", text);
    const AcceptingVerifier verifier;
    const ServiceRegistry::LoadResult loaded = ServiceRegistry::loadBundle(services / bundleName, verifier);
    if (const auto* service = std::get_if<RegisteredService>(&loaded)) {
        const std::optional<boost::json::value> tree = fuzz::parseTree(text);
        const std::optional<ServiceManifest> manifest = tree ? fuzz::decodeRecord<ServiceManifest>(*tree) : std::nullopt;
        // A failed check aborts, so the lines below may dereference `manifest` without testing it
        // again.
        fuzz::check(manifest && *manifest == service->manifest, "un bundle se registra con otro manifest");
        fuzz::check(manifest->validate().empty(), "se registra un manifest inválido");
        // A purely textual test that does not follow symbolic links. A program given as "../x"
        // normalises to services/x, whose relative path starts with "..", and fails; "prog"
        // passes. Comparing the whole first component still allows a file named "..x".
        const fs::path inside = service->executableURL.lexically_normal().lexically_relative(services / bundleName);
        fuzz::check(!inside.empty() && *inside.begin() != "..", "el ejecutable queda fuera del bundle",
                    service->executableURL.string());
    } else {
        fuzz::check(!std::get<ServiceRegistry::LoadError>(loaded).description().empty(), "LoadError sin texto");
    }

    std::vector<std::string> lines;
    // The same bundle goes through the folder scan, which must agree with the direct load. It is
    // the only bundle under services, so the outcome is either one service and no log line, or no
    // service and one line.
    const ServiceRegistry registry(collectingLogger(lines), std::make_shared<AcceptingVerifier>());
    const std::vector<RegisteredService> scanned = registry.scan(services);
    const bool registered = std::holds_alternative<RegisteredService>(loaded);
    fuzz::check(scanned.size() == (registered ? 1u : 0u) && lines.size() == (registered ? 0u : 1u),
                "el escaneo no coincide con la carga del bundle");
}

void machineId(std::string_view text)
{
    const fs::path file = *root / "machine-id";
    fuzz::writeFile(file, text);
    std::string expected(text);
    // Only one newline is dropped: "abc\n\n" must give "abc\n", while an empty file and a lone
    // "\n" both give the fallback name.
    if (expected.ends_with('\n')) expected.pop_back();
    if (expected.empty()) expected = "unknown-hardware";
    fuzz::check(DeviceFingerprint::current({}, file) == expected, "la huella no es el machine-id");
}

void secret(std::string_view text)
{
    // Made at the first input that selects this target, when `root` is already set; at namespace
    // scope it would dereference a null pointer. Later inputs share the same store.
    static FileSecretsStore store(*root / "secrets");
    // Written around the store, so that get() meets arbitrary bytes, including zeros and invalid
    // UTF-8, that set() never handled.
    fuzz::writeFile(store.fileURL("fuzz/secret"), text);
    const std::vector<std::uint8_t> read = store.get("fuzz/secret");
    fuzz::check(std::string(read.begin(), read.end()) == text, "un secreto no se lee tal cual");
    store.set("fuzz/copy", read);
    fuzz::check(store.get("fuzz/copy") == read, "un secreto escrito no se lee igual");
    // Without this removal, a later set() that wrote nothing could go unnoticed whenever the old
    // copy held the same bytes.
    store.remove("fuzz/copy");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // scratchFolder() never destroys the path it returns, so this pointer stays valid until the
    // process ends.
    root = &fuzz::scratchFolder();
    for (const char* sub : {"run", "vendor", "config", "services/Fuzz.mirvaloservice"})
        fs::create_directories(*root / sub);
    // The bundle's program, so that a manifest naming it can load.
    const fs::path program = *root / "services" / bundleName / "prog";
    fuzz::writeFile(program, "#!/bin/sh\nexit 0\n");
    // A file created through a stream has no execute permission, so it is granted here.
    fs::permissions(program, fs::perms::owner_all);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Without a selector byte there is no target to choose. A single byte is still a full input:
    // it tests the chosen file when empty.
    if (size == 0) return 0;
    const std::string_view text = fuzz::asText(data + 1, size - 1);
    // Each target gets 32 of the 256 byte values, so mutations reach them evenly; 13, for example,
    // selects case 5. A new target needs both the divisor and the list of selectors extended.
    switch (data[0] % 8) {
    case 0: pidRegistry(text); break;
    case 1: vendorAllowlist(text); break;
    case 2: vendorInstalled(text); break;
    case 3: controlState(text); break;
    case 4: featureFlags(text); break;
    case 5: serviceBundle(text); break;
    case 6: machineId(text); break;
    case 7: secret(text); break;
    }
    return 0;
}
