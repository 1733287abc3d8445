#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/json/fwd.hpp>

#include "MirvaloRuntime/Logger.h"

namespace mirvalo {

// The record, in "run/pids.json", of the service processes the agent has started and not yet
// seen end, so that the next start can end those a dead agent left behind. Keeps nothing in
// memory: every operation reads the file afresh. Never fails: a lost or broken file only
// means that orphans are not found. No lock: the supervisor makes every call.
class PidRegistry {
public:
    struct Entry {
        std::string serviceId;
        pid_t pid = 0;
        // Resolved (no links), as /proc/<pid>/exe shows a running program.
        std::string executablePath;

        static Entry decode(const boost::json::value& tree, const std::string& path = {});
        boost::json::value toJSON() const;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // How long an orphan has to end after SIGTERM before it gets SIGKILL.
    static constexpr std::chrono::seconds termGrace{2};

    PidRegistry(std::filesystem::path fileURL, Logger logger);

    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }

    // Replaces the service's entry with this one, placed last. The path is recorded resolved.
    void record(const std::string& serviceId, pid_t pid, const std::string& executablePath) const;

    // Drops the service's entry; the file is written even when there was none.
    void remove(const std::string& serviceId) const;

    // Ends every recorded process that still runs its recorded executable (SIGTERM, then
    // SIGKILL when it has not ended within `termGrace`), leaves any other process alone, and
    // then empties the registry. Every check and signal goes through a pidfd, so a pid that
    // has passed to another process is never signalled. Without entries nothing is written.
    // Blocks while it waits.
    void reapOrphans() const;

    // The entries as the file holds them now (none when it is missing or does not decode).
    std::vector<Entry> entries() const;

private:
    void write(const std::vector<Entry>& entries) const;

    std::filesystem::path fileURL_;
    Logger logger_;
};

} // namespace mirvalo
