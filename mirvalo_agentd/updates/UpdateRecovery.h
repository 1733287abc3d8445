#pragma once

#include <filesystem>

#include "MirvaloRuntime/Logger.h"

// What an install, a service update or a platform swap cut short leaves in the data root, put right once per
// start, before the services are looked at:
//  0. a migration hook an update recorded in its staging folder and that still runs is ended with its group;
//  1. every entry of "staging" is removed;
//  2. a bundle parked in "previous" (a name ending in ".mirvaloservice") goes back to "services" when nothing
//     stands there under its name;
//  3. unless the platform applier holds "run/applier.lock": "platform/previous" becomes "platform/current" when
//     only the former exists, and "platform/staged-*" folders older than 600 s are removed.
// Nothing is ever followed: a link among these entries is removed or moved as the link, so nothing outside the
// root is touched. Every file-system failure is swallowed; only repairs and a busy applier are logged. Blocking:
// callers run it off the event loop.
namespace mirvalo::UpdateRecovery {

void run(const std::filesystem::path& root, const Logger& logger);

} // namespace mirvalo::UpdateRecovery
