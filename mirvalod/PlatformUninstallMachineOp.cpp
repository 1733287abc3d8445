/*
 * The bundle path and the owner to demand are settled at construction, so a request decides
 * nothing but when to act. Execution hands the whole job to the platform lock, and the checks run
 * inside it, right before the removal they guard. Nothing is deleted until the last check has
 * passed; then the bundle goes first, the slots folder second, and the answer is built once both
 * calls have returned.
 */
#include "mirvalod/PlatformUninstallMachineOp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloPlatform/TreeRemoval.h"
#include "mirvalod/DaemonOpError.h"
#include "mirvalod/DaemonOpSchemas.h"
#include "mirvalod/PlatformSlots.h"

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absoluteOrNothing(const std::optional<fs::path>& path)
{
    if (!path) return std::nullopt;
    // An empty value stays empty, to be refused as no bundle, rather than become the current
    // folder.
    return path->empty() ? *path : fs::absolute(*path);
}

} // namespace

std::optional<uid_t> PlatformUninstallMachineOp::ownerRequiredByThisProcess()
{
    // The effective user decides, since that is the one the system checks file access against.
    if (::geteuid() == 0) return uid_t{0};
    return std::nullopt;
}

PlatformUninstallMachineOp::PlatformUninstallMachineOp(std::optional<fs::path> installedApp, fs::path dataRoot,
                                                       std::shared_ptr<const PlatformOperationLock> lock,
                                                       std::optional<uid_t> requiredOwner)
    : DaemonOp("platform.uninstallMachine", DaemonOpSchemas::uninstallMachine(), false),
      installedApp_(absoluteOrNothing(installedApp)), dataRoot_(fs::absolute(dataRoot)), lock_(std::move(lock)),
      requiredOwner_(requiredOwner)
{}

std::optional<fs::path> PlatformUninstallMachineOp::derivedInstalledApp(const Environment& environment)
{
    // A variable that is set but empty still wins over the running program's place: its path has
    // no .app extension, so uninstall() refuses it.
    if (const auto given = environment.find("MIRVALO_INSTALLED_APP"); given != environment.end())
        return fs::path(given->second);
    if (auto bundle = ApplicationPaths::mainBundle()) return std::move(bundle->bundle);
    return std::nullopt;
}

std::optional<fs::path> PlatformUninstallMachineOp::derivedInstalledApp()
{
    return derivedInstalledApp(ProcessEnvironment::current());
}

JSONValue PlatformUninstallMachineOp::uninstall() const
{
    if (!installedApp_) throw DaemonOpError("el daemon no corre desde una instalación (.app) — nada que desmontar");
    const fs::path& bundle = *installedApp_;
    if (bundle.extension() != ".app")
        throw DaemonOpError("la instalación derivada no es un bundle .app: " + bundle.string());
    // The bundle's own entry, never what it may point to: a link there is what would go.
    struct stat seen {};
    if (::lstat(bundle.c_str(), &seen) != 0) {
        // ENOTDIR means a parent in the path is no folder, so the bundle cannot be there either.
        // Other errors, such as EACCES, leave that open and go out as SystemError.
        if (errno == ENOENT || errno == ENOTDIR)
            throw DaemonOpError("el bundle instalado no existe: " + bundle.string());
        throw SystemError(errno, "no se pudieron leer los atributos de", bundle);
    }
    // With 0 required, a bundle of uid 501 is refused here while still whole; without a required
    // owner the comparison is skipped.
    if (requiredOwner_ && seen.st_uid != *requiredOwner_) {
        throw DaemonOpError("el bundle instalado pertenece a uid " + std::to_string(seen.st_uid) +
                            ", no a root — instalación individual: el desmontaje "
                            "es user-space, no del daemon");
    }
    removeTree(bundle);
    // The daemon's slots beside it (the previous and failed bundles) go with it.
    PlatformSlots::removeIfPresent(PlatformSlots::folderFor(bundle));
    JSONValue::Object result;
    result.emplace("removed", JSONValue::Array{bundle.string()});
    result.emplace("dataPreserved", JSONValue::Array{dataRoot_.string()});
    return result;
}

Awaitable<JSONValue> PlatformUninstallMachineOp::execute(JSONValue::Object, DaemonOpContext) const
{
    // The lambda holds a bare this, so the operation must outlive the awaited run.
    auto work = [this] { return uninstall(); };
    co_return co_await lock_->run(std::move(work));
}

} // namespace mirvalo
