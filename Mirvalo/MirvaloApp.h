#pragma once

// The application: the daemon-registration probe or the normal run. The normal run chooses the
// agent's data root, starts the one state model of the process, has the agent registered at
// login outside development mode, and shows the tray item; the router opens the windows.

#include <memory>
#include <optional>
#include <string>

#include "Mirvalo/TrayLabel.h"
#include "Mirvalo/WindowRouter.h"
#include "MirvaloKit/PlatformStateModel.h"
#include "MirvaloPlatform/LaunchManager.h"
#include "MirvaloPlatform/ProcessEnvironment.h"

namespace mirvalo {

class MirvaloApp {
public:
    // Development mode: MIRVALO_ROOT present, whatever its value (the empty text too).
    static bool isDevelopmentMode(const Environment& environment);
    // MIRVALO_ROOT unchanged when present, else the product's data folder in the user's
    // Application Support folder. Creates nothing.
    static std::string dataRoot(const Environment& environment);

    // With MIRVALO_DAEMON_PROBE present: the probe's report for standard output, followed by a
    // line feed. Needs no display and makes no Qt object.
    static std::optional<std::string> probeReport(const Environment& environment);

    // Steps after the probe, on the running application's main thread: the model started on
    // the root, then (outside development mode) the agent's registration posted to the UI
    // executor. The windows' factories may be given; the stand-ins otherwise.
    MirvaloApp(const Environment& environment, std::unique_ptr<LaunchManager> launch,
        WindowRouter::Factories factories = WindowRouter::Factories::placeholders());
    ~MirvaloApp();

    // Shows the tray item (and runs its first-run rule).
    void show();

    const std::shared_ptr<PlatformStateModel>& model() const noexcept { return model_; }
    WindowRouter& router() noexcept { return router_; }
    TrayLabel& label() noexcept { return *label_; }

    // The program: argc and argv as main() got them.
    static int main(int argc, char** argv);

private:
    UIExecutor ui_;
    std::shared_ptr<LaunchManager> launch_;
    std::shared_ptr<PlatformStateModel> model_;
    WindowRouter router_;
    std::unique_ptr<TrayLabel> label_;
};

} // namespace mirvalo
