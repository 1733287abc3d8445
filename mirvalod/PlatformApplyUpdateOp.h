#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mirvalod/DaemonOp.h"
#include "mirvalod/PlatformOperationLock.h"

namespace mirvalo {

// "platform.applyUpdate": swaps a staged, vendor-sealed platform bundle in place of the
// daemon's own installation, or puts the one it replaced back.
//
// "installedApp" must end in ".app" (checked first) and be the installation the daemon runs
// from. A swap copies the staged root into the daemon's slots folder (PlatformSlots) without
// following any link and with no set-id, sticky or group/other write bit, verifies the seal,
// the artifact type and the app name on that copy against the root's "vendor/allowlist.json",
// gives it to root (as root) and exchanges it in: what is installed is what was verified, and
// the caller's staging is only read. The replaced bundle goes to the "previous" slot (what the
// slot held before goes once the exchange succeeded, removed in the background); a rollback
// exchanges that slot back and keeps the rolled-back bundle in "failed".
// "previousPath" and "failedPath" are required as the wire says, but never used: root reads,
// removes and writes only its own slots.
//
// Runs under the platform lock, with the uninstall.
class PlatformApplyUpdateOp final : public DaemonOp {
public:
    // `installedApp` as derived at start-up (PlatformUninstallMachineOp::derivedInstalledApp);
    // `chownToRoot` when the daemon runs as root.
    PlatformApplyUpdateOp(std::filesystem::path rootURL, std::optional<std::filesystem::path> installedApp,
                          std::shared_ptr<const PlatformOperationLock> lock, bool chownToRoot);

    // Owner and group 0 on `at` and on everything below it, links changed themselves, the top
    // first. Throws DaemonOpError "chown de <path> falló: errno <n>".
    static void chownTreeToRootWheel(const std::filesystem::path& at);

    Awaitable<JSONValue> execute(JSONValue::Object args, DaemonOpContext context) const override;

private:
    JSONValue apply(const JSONValue::Object& args) const;
    JSONValue swap(const std::string& stagedRoot, const std::string& appName,
                   const std::filesystem::path& installedApp) const;
    JSONValue rollback(const std::filesystem::path& installedApp) const;

    const std::filesystem::path rootURL_;
    const std::optional<std::filesystem::path> installedApp_; // absolute, lexically normal
    const std::shared_ptr<const PlatformOperationLock> lock_;
    const bool chownToRoot_;
};

} // namespace mirvalo
