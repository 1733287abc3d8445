/*
 * Exchanges the installed app bundle with a staged one, or with the one replaced last. `execute`
 * queues `apply` on the platform lock, and `apply` checks the request before choosing `swap` or
 * `rollback`; both receive the path stored at construction, not the caller's text. In `swap` the
 * order matters: copy, verify the copy, settle ownership, exchange, then file the replaced bundle.
 * A failure up to the exchange is thrown, while a failed move after it is swallowed, as the
 * installation has already changed.
 */
#include "mirvalod/PlatformApplyUpdateOp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/TreeCopy.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/VendorRecords.h"
#include "MirvaloProtocol/VendorVerification.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "mirvalod/DaemonOpError.h"
#include "mirvalod/DaemonOpSchemas.h"
#include "mirvalod/PlatformSlots.h"

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

// A missing member and one that is not a string both give nothing, so callers refuse the two
// alike.
std::optional<std::string> stringMember(const JSONValue::Object& args, const char* name)
{
    const auto member = args.find(name);
    if (member == args.end()) return std::nullopt;
    if (const std::string* text = member->second.stringValue()) return *text;
    return std::nullopt;
}

// Works on the text alone and resolves no link: "/Applications/x/../M.app" becomes
// "/Applications/M.app".
fs::path normalAbsolute(const fs::path& path)
{
    return fs::absolute(path).lexically_normal();
}

// Uses lstat, so a link that points to a directory does not count as one.
bool isDirectory(const fs::path& path)
{
    struct stat seen {};
    return ::lstat(path.c_str(), &seen) == 0 && S_ISDIR(seen.st_mode);
}

// A dangling link counts as an entry; any lstat failure, not just a missing name, counts as
// absent.
bool entryExists(const fs::path& path)
{
    struct stat seen {};
    return ::lstat(path.c_str(), &seen) == 0;
}

void lchownToRoot(const fs::path& path)
{
    if (::lchown(path.c_str(), 0, 0) != 0)
        throw DaemonOpError("chown de " + path.string() + " falló: errno " + std::to_string(errno));
}

// The machine's vendor allowlist under the daemon's root; its decoding error passes through.
VendorAllowlist machineAllowlist(const fs::path& rootURL)
{
    const fs::path path = rootURL / "vendor/allowlist.json";
    std::string text;
    try {
        text = readWholeFile(path);
    } catch (const std::exception&) {
        throw DaemonOpError("gate vendor del daemon sin provisionar (" + path.string() +
                            ") — root no intercambia lo que no puede verificar");
    }
    return VendorAllowlist::decode(MirvaloJSON::parse(text));
}

// The staged root copied to `copy`; an entry the seal would refuse is refused with its text.
void copyStaged(const fs::path& stagedRoot, const fs::path& copy)
{
    try {
        copyTreeFollowingNoLink(stagedRoot, copy);
    } catch (const NotRegularEntryError& error) {
        throw BundleSeal::SealError::notRegularFile(error.relativePath());
    }
}

// The app bundle `appName` directly inside the verified copy.
fs::path verifiedApp(const fs::path& copy, const std::string& appName)
{
    // The name is joined to the copy's path, so it must not lead out of it: "M.app" passes,
    // "../M.app" does not. A NUL is refused because system calls stop reading there: "x\0.app" has
    // the extension ".app", yet lstat would look for "x".
    const bool oneComponent = !appName.empty() && appName.find('/') == std::string::npos && appName != "." &&
                              appName != ".." && appName.find('\0') == std::string::npos;
    if (!oneComponent || fs::path(appName).extension() != ".app" || !isDirectory(copy / appName))
        throw DaemonOpError("el artefacto verificado no trae " + appName);
    return copy / appName;
}

} // namespace

// An empty `installedApp` is stored as none, which makes `apply` refuse every request. Both paths
// are made absolute here, so a later change of working directory does not move them.
PlatformApplyUpdateOp::PlatformApplyUpdateOp(fs::path rootURL, std::optional<fs::path> installedApp,
                                             std::shared_ptr<const PlatformOperationLock> lock, bool chownToRoot)
    : DaemonOp("platform.applyUpdate", DaemonOpSchemas::applyUpdate(), false), rootURL_(fs::absolute(rootURL)),
      installedApp_(installedApp && !installedApp->empty() ? std::optional(normalAbsolute(*installedApp))
                                                           : std::nullopt),
      lock_(std::move(lock)), chownToRoot_(chownToRoot)
{}

void PlatformApplyUpdateOp::chownTreeToRootWheel(const fs::path& at)
{
    lchownToRoot(at);
    std::error_code error;
    // Links to directories are not followed, as the option for that is not given; the walk
    // therefore stays below `at`.
    fs::recursive_directory_iterator entries(at, fs::directory_options::skip_permission_denied, error);
    if (error) return;
    for (const fs::directory_entry& entry : entries) lchownToRoot(entry.path());
}

Awaitable<JSONValue> PlatformApplyUpdateOp::execute(JSONValue::Object args, DaemonOpContext) const
{
    // The lambda owns the arguments but holds a plain `this`, so the operation must outlive the
    // work it queued.
    auto work = [this, args = std::move(args)] { return apply(args); };
    co_return co_await lock_->run(std::move(work));
}

JSONValue PlatformApplyUpdateOp::apply(const JSONValue::Object& args) const
{
    const fs::path installed = fs::absolute(stringMember(args, "installedApp").value_or(""));
    if (installed.extension() != ".app")
        throw DaemonOpError("installedApp debe ser un bundle .app: " + installed.string());
    if (!installedApp_) throw DaemonOpError("el daemon no corre desde una instalación (.app) — nada que intercambiar");
    // Only the caller's path needs normalizing here, as the stored one was normalized by the
    // constructor.
    if (installed.lexically_normal() != *installedApp_)
        throw DaemonOpError("installedApp no es la instalación de este daemon: " + installed.string());
    const std::optional<std::string> action = stringMember(args, "action");
    // An absent action is an empty optional, which equals neither text and so ends at the last
    // throw.
    if (action == "swap") {
        const auto stagedRoot = stringMember(args, "stagedRoot");
        const auto appName = stringMember(args, "appName");
        if (!stagedRoot || !appName) throw DaemonOpError("swap exige stagedRoot y appName");
        return swap(*stagedRoot, *appName, *installedApp_);
    }
    if (action == "rollback") {
        if (!stringMember(args, "failedPath")) throw DaemonOpError("rollback exige failedPath");
        return rollback(*installedApp_);
    }
    throw DaemonOpError("action desconocida");
}

JSONValue PlatformApplyUpdateOp::swap(const std::string& stagedRoot, const std::string& appName,
                                      const fs::path& installedApp) const
{
    // Read before the slots are touched, so a missing or malformed allowlist leaves the disk as it
    // was.
    const VendorAllowlist allowlist = machineAllowlist(rootURL_);
    const fs::path slots = PlatformSlots::ready(installedApp);
    const fs::path copy = slots / PlatformSlots::incoming;
    // What an interrupted swap left behind.
    PlatformSlots::removeIfPresent(copy);
    PlatformSlots::sweepDiscarded(slots);
    std::optional<HashManifest> manifest;
    fs::path app;
    try {
        // From here on only the copy is used; a change made to the staged root after this line
        // cannot reach what is verified and installed.
        copyStaged(fs::absolute(stagedRoot), copy);
        const VendorVerification verification(std::make_shared<Ed25519Algorithm>());
        manifest = BundleSeal::verify(copy, verification, allowlist, std::nullopt, false);
        if (manifest->artifactType != HashManifest::ArtifactType::platform)
            throw DaemonOpError("el artefacto staged no es de plataforma");
        app = verifiedApp(copy, appName);
        // Done before the exchange, so the bundle already has its final owner when it appears at
        // the installed path.
        if (chownToRoot_) chownTreeToRootWheel(app);
        // With 1.0 installed and 1.1 staged, success leaves 1.1 at `installedApp` and 1.0 at
        // `app`, inside the copy.
        if (const int code = exchangeEntries(app, installedApp); code != 0)
            throw DaemonOpError("renamex_np(RENAME_SWAP) falló: errno " + std::to_string(code));
    } catch (...) {
        try {
            PlatformSlots::removeIfPresent(copy);
        } catch (const std::exception&) {
            // The next swap removes it first.
        }
        // The inner handler has ended by now, so this rethrows what stopped the swap, not a
        // failure of the cleanup.
        throw;
    }
    // The replaced bundle now stands at `app`. The older previous one goes only now; should
    // the move fail, the replaced bundle stays in the copy, which is then kept.
    try {
        // Frees the name first, because a rename onto a directory that is not empty fails.
        PlatformSlots::discardInBackground(slots, PlatformSlots::previous);
        const fs::path previous = slots / PlatformSlots::previous;
        // The copy is removed only after the rename succeeded; until then it contains the replaced
        // bundle.
        if (std::rename(app.c_str(), previous.c_str()) == 0) PlatformSlots::removeIfPresent(copy);
    } catch (const std::exception&) {
        // The swap itself is done.
    }
    JSONValue::Object result;
    result.emplace("swapped", true);
    // The manifest is set here, since every path that leaves it empty has thrown.
    result.emplace("to", manifest->version);
    return result;
}

JSONValue PlatformApplyUpdateOp::rollback(const fs::path& installedApp) const
{
    const auto slots = PlatformSlots::existing(installedApp);
    // Computed apart from `slots`, so the error can name the path even when the folder does not
    // exist.
    const fs::path previous = PlatformSlots::folderFor(installedApp) / PlatformSlots::previous;
    if (!slots || !entryExists(previous)) throw DaemonOpError("sin versión anterior cacheada en " + previous.string());
    if (const int code = exchangeEntries(previous, installedApp); code != 0)
        throw DaemonOpError("rollback renamex_np falló: errno " + std::to_string(code));
    const fs::path failed = *slots / PlatformSlots::failed;
    try {
        // An earlier failed bundle would block the rename below, so it goes first.
        PlatformSlots::removeIfPresent(failed);
        std::rename(previous.c_str(), failed.c_str());
    } catch (const std::exception&) {
        // The rolled-back bundle then stays in "previous"; the rollback itself is done.
    }
    JSONValue::Object result;
    result.emplace("rolledback", true);
    return result;
}

} // namespace mirvalo
