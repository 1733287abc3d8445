#pragma once

// `uninstall`: takes the platform off this computer in three stages, each
// behind its own flag: preparing the agent and taking its job down, removing
// the application bundle (alone or through the daemon), purging the user's data
// root.

#include <filesystem>
#include <optional>
#include <string>

#include "MirvaloRuntime/Executor.h"

namespace CLI {
class App;
}

namespace mirvalo {
class LaunchManager;
}

namespace mirvalo::mirvaloctl {

struct Uninstall {
    std::string root;
    bool prepare = false;
    bool removeApp = false;
    std::optional<std::string> app;
    std::optional<std::string> viaDaemon;
    bool purge = false;
    std::string label;
    std::string daemonLabel;

    void declare(CLI::App& command);
    Awaitable<void> run() const;

    // `--app` as a plain path when given, else the bundle the tool runs from,
    // else nothing.
    std::optional<std::filesystem::path> resolvedAppURL() const;

private:
    void validate() const;
    Awaitable<void> prepareAgent() const;
    void takeAgentJobDown(LaunchManager& launch) const;
    Awaitable<void> removeApplication() const;
    // Whether nothing is left at the root afterwards; the line says which.
    bool purgeRoot() const;
};

} // namespace mirvalo::mirvaloctl
