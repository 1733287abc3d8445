#pragma once

// What the load and hostile-peer tests share: the real agent in development mode on a temporary root with the
// test service as its one service, what /proc tells of a process, a raw bus peer that writes whatever bytes it
// is given, and the counts a run is bounded by.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloProtocol/Framing.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::stress {

inline constexpr const char* serviceId = "net.example.svc";

// A count of the run: the environment variable when it holds a positive number, else `fallback` (the bounded
// figure CI runs with; scripts/stress-long.sh raises them).
inline std::size_t knob(const char* name, std::size_t fallback)
{
    const char* text = std::getenv(name);
    if (!text) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0' && value > 0 ? static_cast<std::size_t>(value) : fallback;
}

// ---- What /proc tells of a process ---------------------------------------------------------

inline std::size_t entriesIn(const std::filesystem::path& folder)
{
    std::error_code error;
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

inline std::size_t descriptorCount(pid_t pid)
{
    return entriesIn("/proc/" + std::to_string(pid) + "/fd");
}

inline std::size_t threadCount(pid_t pid)
{
    return entriesIn("/proc/" + std::to_string(pid) + "/task");
}

// A "Name:   value kB" field of /proc/<pid>/status, in KiB; 0 when absent.
inline std::size_t statusKiB(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return 0;
}

inline std::size_t residentKiB(pid_t pid)
{
    return statusKiB(pid, "VmRSS");
}

// The soft and hard limits on open descriptors of a running process, as /proc shows them ("unlimited" too).
inline std::pair<std::string, std::string> openFilesLimit(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(std::strlen("Max open files")));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

inline std::string limitText(rlim_t value)
{
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

// ---- A raw bus peer ------------------------------------------------------------------------

// A blocking Unix-socket connection to the bus that sends whatever bytes it is given and reads whole frames.
class RawPeer {
public:
    explicit RawPeer(const std::filesystem::path& socket)
    {
        fd_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (!fd_ || ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect " + socket.string() + ": " + std::strerror(errno));
    }

    int fd() const { return fd_.get(); }

    // False once the agent has closed the connection (or a write waited longer than `patience`).
    bool sendBytes(std::string_view bytes, std::chrono::milliseconds patience = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                sentBytes_ += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const auto left = deadline - std::chrono::steady_clock::now();
                if (left <= std::chrono::milliseconds(0)) return false;
                pollfd polled{fd_.get(), POLLOUT, 0};
                ::poll(&polled, 1, static_cast<int>(std::min<std::int64_t>(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 100)));
                continue;
            }
            return false;
        }
        return true;
    }

    bool sendFrame(std::string_view payload) { return sendBytes(Framing::encode(payload)); }
    bool sendMessage(const JSONValue& message) { return sendFrame(MirvaloJSON::encode(message)); }

    // The next whole frame; nothing at the end of the connection or once `timeout` has passed.
    std::optional<std::string> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (!ready_.empty()) {
                std::string frame = std::move(ready_.front());
                ready_.erase(ready_.begin());
                return frame;
            }
            if (ended_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd polled{fd_.get(), POLLIN, 0};
            if (::poll(&polled, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 200))) <= 0) continue;
            char chunk[64 * 1024];
            const ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                ended_ = true;
                continue;
            }
            for (std::string& frame : decoder_.append(std::string_view(chunk, static_cast<std::size_t>(got))))
                ready_.push_back(std::move(frame));
        }
    }

    // True once the agent has ended the connection: its end of input came within `timeout`.
    bool endedWithin(std::chrono::milliseconds timeout)
    {
        while (readFrame(timeout)) {
        }
        return ended_;
    }

    std::size_t sentBytes() const { return sentBytes_; }

private:
    FileDescriptor fd_;
    FrameDecoder decoder_;
    std::vector<std::string> ready_;
    bool ended_ = false;
    std::size_t sentBytes_ = 0;
};

inline JSONValue request(const JSONValue& id, const std::string& method, std::optional<JSONValue> params = std::nullopt)
{
    JSONValue::Object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", JSONValue(method)}};
    if (params) message["params"] = std::move(*params);
    return JSONValue(std::move(message));
}

inline JSONValue helloParams(const std::string& clientId)
{
    return JSONValue::Object{{"clientId", JSONValue(clientId)}, {"protocolVersion", "1.1.0"},
        {"capabilities", JSONValue(JSONValue::Array{})}};
}

// ---- The agent on a temporary root ---------------------------------------------------------

// The real agent in development mode with the test service as its one service, started with `behaviour` in the
// service's folder. With `softLimit` the agent is started with that soft limit on open descriptors (the test
// process's own is lowered for the start and put back); `environment` adds to the agent's environment;
// `prepare` runs once the bundle is in place, before the first start, and may add to the root.
class AgentOnRoot {
public:
    explicit AgentOnRoot(JSONValue behaviour = JSONValue::Object{}, std::optional<rlim_t> softLimit = std::nullopt,
        const Environment& environment = {}, const std::function<void(AgentOnRoot&)>& prepare = {})
        : softLimit_(softLimit), environment_(environment)
    {
        const std::filesystem::path bundle = root / "services/net.example.svc.mirvaloservice";
        testsupport::writeFile(bundle / "manifest.json",
            R"({"id": "net.example.svc", "version": "1.0.0",
            "displayName": "Servicio", "executables": {"linux-x86_64": "bin/service"}})");
        testsupport::writeFile(serviceFolder() / "behaviour.json", MirvaloJSON::encode(behaviour));
        std::filesystem::copy_file(MIRVALO_TEST_SERVICE, bundle / "bin/service");
        if (prepare) prepare(*this);
        start();
    }

    // Starts the agent on the root and waits until it is up and has started its service once more.
    void start()
    {
        const std::size_t startsBefore = serviceStarts().size();
        std::filesystem::remove(serviceFolder() / "hello.json");
        rlimit own{};
        ::getrlimit(RLIMIT_NOFILE, &own);
        if (softLimit_) {
            rlimit lowered = own;
            lowered.rlim_cur = *softLimit_;
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        }
        Environment agentEnvironment{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
        agentEnvironment.insert(environment_.begin(), environment_.end());
        agent = std::make_unique<testsupport::RunningProgram>(
            MIRVALO_AGENTD, std::vector<std::string>{"--dev", "--root", root.string()}, agentEnvironment, home.path());
        ::setrlimit(RLIMIT_NOFILE, &own);
        EXPECT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
        EXPECT_TRUE(testsupport::eventually([&] {
            return serviceStarts().size() > startsBefore
                && testsupport::readIfPresent(serviceFolder() / "hello.json").find("true") != std::string::npos;
        })) << agent->errors();
    }

    // Ends the agent with SIGKILL, as a crash would: its service is left behind for the next start to find.
    void kill()
    {
        agent->signal(SIGKILL);
        EXPECT_EQ(agent->waitForExit(), 128 + SIGKILL);
    }

    // The agent stops in order and ends with status 0, with nothing reported by the sanitizers.
    void stopAndCheck()
    {
        ASSERT_TRUE(agent->signal(SIGTERM));
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
        const std::string errors = agent->errors();
        EXPECT_EQ(errors.find("AddressSanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    }

    std::filesystem::path serviceFolder() const { return root / "services/net.example.svc.mirvaloservice/bin"; }
    std::filesystem::path socket() const { return root / "run/bus.sock"; }

    // The pids the service was started with, in order.
    std::vector<std::string> serviceStarts() const
    {
        std::vector<std::string> pids;
        std::istringstream lines(testsupport::readIfPresent(serviceFolder() / "starts.log"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) pids.push_back(line);
        return pids;
    }

    // The service still runs as the process it was started as, and the agent reports it running.
    void expectServiceRunsAsStarted(const std::string& pid)
    {
        EXPECT_EQ(serviceStarts(), std::vector<std::string>{pid});
        EXPECT_EQ(::kill(std::stoi(pid), 0), 0) << "el servicio ya no corre";
        RawPeer peer(socket());
        ASSERT_TRUE(peer.sendMessage(request(JSONValue(1), "service.hello", helloParams("mirvaloctl-comprueba"))));
        ASSERT_TRUE(peer.readFrame()); // the hello's answer: until then every other request is refused
        ASSERT_TRUE(peer.sendMessage(request(JSONValue(2), "ctl.list")));
        std::string listed;
        while (auto frame = peer.readFrame()) {
            const JSONValue answer = MirvaloJSON::decode(*frame);
            const JSONValue* id = answer.find("id");
            if (id && id->numberValue() == 2.0) {
                listed = MirvaloJSON::encode(answer);
                break;
            }
        }
        EXPECT_NE(listed.find(R"("state":"running")"), std::string::npos) << listed;
        EXPECT_NE(listed.find(R"("pid":)" + pid), std::string::npos) << listed;
    }

    testsupport::TemporaryFolder home{"mirvalo-stress"};
    std::filesystem::path root = home / "root";
    std::unique_ptr<testsupport::RunningProgram> agent;

private:
    std::optional<rlim_t> softLimit_;
    Environment environment_;
};

} // namespace mirvalo::stress
