#pragma once

// The real agent for the benchmarks that time it from outside: test-service bundles on a data
// root, the agent launched in development mode with its output in a log file, and the log read
// back. The benchmark program names the agent as MIRVALO_AGENTD.

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessLauncher.h"

namespace mirvalo::bench {

inline void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string contents(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// `count` bundles of the test service (the program `testService`) under `root`/services, each
// saying hello, answering the health ping and leaving on "service.stop".
inline void installTestServices(const std::filesystem::path& root, int count, const std::filesystem::path& testService)
{
    for (int index = 0; index < count; ++index) {
        const std::string id = "net.kelvandor.mirvalo.bench" + std::to_string(index);
        const std::filesystem::path bundle = root / "services" / (id + ".mirvaloservice");
        writeText(bundle / "manifest.json",
            R"({"id": ")" + id
                + R"(", "version": "1.0.0", "displayName": "Banco", "executables": {"linux-x86_64": "bin/service"}})");
        std::filesystem::create_directories(bundle / "bin");
        std::filesystem::copy_file(testService, bundle / "bin/service");
        writeText(bundle / "bin/behaviour.json", "{}");
    }
}

// The agent in development mode on `root`, with `home` as its home and both output streams
// appended to `log`.
inline ProcessHandle launchDevAgent(
    const std::filesystem::path& home, const std::filesystem::path& root, const std::filesystem::path& log)
{
    FileDescriptor logFD(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    LaunchRequest request{.executable = MIRVALO_AGENTD,
        .arguments = {"--dev", "--root", root.string()},
        .environment = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}};
    request.stdoutFD = logFD.get();
    request.stderrFD = logFD.get();
    const LaunchResult launched = ProcessLauncher::launch(request);
    std::optional<ProcessHandle> agent;
    if (launched.error == 0) agent = ProcessHandle::open(launched.pid);
    if (!agent) throw std::runtime_error("mirvalo-agentd no arranca");
    return std::move(*agent);
}

// SIGTERM, the end awaited and the agent reaped; its exit status.
inline std::optional<int> stopAgent(const ProcessHandle& agent)
{
    agent.sendSignal(SIGTERM);
    agent.waitForEnd(std::chrono::minutes(2));
    return agent.reap();
}

} // namespace mirvalo::bench
