#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloPlatform/ProcessHandle.h"

namespace mirvalo {

// One running service program as the supervisor sees it. Starting it spawns the service's
// executable with a fresh environment, turns its standard output and error into text lines
// for `onLine`, and waits for its end on a thread of its own ("reaper-" plus the service id),
// which reports the exit code to `onExit` once.
class ServiceProcess {
public:
    // Both handlers run on threads of the process object and must not throw; they should only
    // hand the work on (start a task), never wait.
    // (stream name "stdout" or "stderr", line). Called on the output reader's thread.
    using LineHandler = std::function<void(const std::string& stream, const std::string& line)>;
    // (the process that ended, exit code: the exit status, or 128 plus the signal number).
    // Called once on the reaper thread; it may come before the creator has stored the
    // process, so it names the process it is about.
    using ExitHandler = std::function<void(const std::shared_ptr<ServiceProcess>& process, int code)>;

    // Output without a line feed is delivered as a line of its own once this many bytes
    // are held, so a program that never ends its lines cannot grow the agent's memory.
    static constexpr std::size_t longestLine = 64 * 1024;

    // Spawns `executable` with no arguments, the folder that holds it as working folder, its
    // output on two pipes and `environment(...)` as its whole environment. Lines are
    // delivered without their line feed, invalid UTF-8 replaced by U+FFFD, empty lines
    // skipped; a carriage return before the line feed stays; a last line without a line feed
    // is dropped. Throws SpawnError; no handler is ever called then.
    static std::shared_ptr<ServiceProcess> start(std::string serviceId, const std::filesystem::path& executable,
        const std::string& busSocketPath, const Environment& extraEnvironment, LineHandler onLine, ExitHandler onExit);

    // The service's environment: MIRVALO_BUS_SOCKET, MIRVALO_SERVICE_ID, PATH "/usr/bin:/bin"
    // and HOME (the agent's, else "/tmp"), then every extra entry over them.
    static Environment environment(const std::string& serviceId, const std::string& busSocketPath,
        const Environment& extraEnvironment, const Environment& agentEnvironment);

    // Stops the output readers still running — a service's own children can hold its output
    // open after it ended — and waits up to `limit` until every reader and reaper has ended and
    // let its handler go. For the end of the process, once the services are stopped, so that
    // no handler outlives what it hands work to. False when some thread still runs.
    static bool endThreads(std::chrono::milliseconds limit);

    const std::string& serviceId() const noexcept { return serviceId_; }
    pid_t pid() const noexcept { return process_.pid(); }

    // Sends `signal` to this very process; once it has ended and been reaped the signal goes
    // nowhere (false), even when its pid has been given to another process meanwhile.
    bool signal(int signal) const noexcept { return process_.sendSignal(signal); }

private:
    struct Key {
        explicit Key() = default;
    };

public:
    // Made by start() only.
    ServiceProcess(Key, std::string serviceId, ProcessHandle process) noexcept
        : serviceId_(std::move(serviceId)), process_(std::move(process))
    {
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

private:
    std::string serviceId_;
    ProcessHandle process_;
};

} // namespace mirvalo
