#pragma once

// What the commands that work on the installation itself, without the agent's
// bus, share.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "MirvaloPlatform/ApplicationPaths.h"

namespace CLI {
class App;
}

namespace mirvalo::mirvaloctl {

struct Installation {
    static constexpr const char* rootHelp = "Raíz de datos (default: la instalación real).";
    static constexpr const char* agentLabel = "net.kelvandor.mirvalo.agentd";
    static constexpr const char* daemonLabel = "net.kelvandor.mirvalo.daemon";

    // The agent's own default data root: the user's Application Support folder
    // plus the data folder name of the product identity this environment resolves
    // to.
    static std::string defaultRoot();

    // Adds `--root` with that default to `command`, bound to `root`.
    static void declareRoot(CLI::App& command, std::string& root);

    // The bundle the running tool lies in, when its folder's extension is exactly
    // "app".
    static std::optional<ApplicationPaths::ApplicationBundle> runningBundle();
};

} // namespace mirvalo::mirvaloctl
