/*
 * Locates the data root and the running bundle for commands that work without the bus.
 */
#include "mirvaloctl/Installation.h"

#include <CLI/CLI.hpp>

#include "MirvaloProduct/ProductIdentity.h"

namespace mirvalo::mirvaloctl {

std::string Installation::defaultRoot()
{
    return ProductIdentity::resolve(ProcessEnvironment::current()).applicationSupportRoot().string();
}

void Installation::declareRoot(CLI::App& command, std::string& root)
{
    // Assigned before the option is added, because capture_default_str records the value that
    // `root` holds at that moment.
    root = defaultRoot();
    command.add_option("--root", root, rootHelp)->capture_default_str();
}

std::optional<ApplicationPaths::ApplicationBundle> Installation::runningBundle()
{
    return ApplicationPaths::mainBundle();
}

} // namespace mirvalo::mirvaloctl
