#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "mirvalod/DaemonOp.h"
#include "mirvalod/PlatformOperationLock.h"

namespace mirvalo {

// "platform.uninstallMachine": removes the machine-wide installation the daemon runs from, fixed
// when the daemon started (nothing in a request can name another), and keeps the daemon's data
// root. Takes the empty object and answers {"removed": [<bundle>], "dataPreserved": [<data root>]},
// both absolute. The daemon's slots folder beside the bundle (PlatformSlots) goes with it.
//
// The bundle goes by a walk that follows no link (removeTree), so a link its owner left inside
// takes nothing outside with it. It runs under the platform lock: of two requests at once, one
// removes and the other finds nothing there.
class PlatformUninstallMachineOp final : public DaemonOp {
public:
    // The owner a bundle must have to be removed: root's when the daemon runs as root, none
    // otherwise (a user's daemon removes that user's own bundle unchecked).
    static std::optional<uid_t> ownerRequiredByThisProcess();

    // `installedApp` and `dataRoot` are made absolute against the current folder here, once.
    PlatformUninstallMachineOp(std::optional<std::filesystem::path> installedApp, std::filesystem::path dataRoot,
                               std::shared_ptr<const PlatformOperationLock> lock,
                               std::optional<uid_t> requiredOwner = ownerRequiredByThisProcess());

    // Where the daemon is installed: MIRVALO_INSTALLED_APP as it is when set, else the bundle three
    // levels above the running program's resolved file when its extension is exactly "app", else
    // nothing.
    static std::optional<std::filesystem::path> derivedInstalledApp(const Environment& environment);
    static std::optional<std::filesystem::path> derivedInstalledApp();

    const std::optional<std::filesystem::path>& installedApp() const noexcept { return installedApp_; }

    Awaitable<JSONValue> execute(JSONValue::Object args, DaemonOpContext context) const override;

private:
    JSONValue uninstall() const;

    const std::optional<std::filesystem::path> installedApp_;
    const std::filesystem::path dataRoot_;
    const std::shared_ptr<const PlatformOperationLock> lock_;
    const std::optional<uid_t> requiredOwner_;
};

} // namespace mirvalo
