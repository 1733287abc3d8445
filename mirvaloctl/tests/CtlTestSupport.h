#pragma once

// What the tool's black-box tests share: running the real tool, and a scripted peer in its agent's place.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"
#include "tests/support/JSONText.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

// The environment the tool runs in: nothing of the test's own.
inline Environment ctlEnvironment() { return {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}}; }

inline ProgramResult runCtl(const std::vector<std::string>& arguments, const RunOptions& options = {})
{
    return runProgram(MIRVALOCTL, arguments, ctlEnvironment(), options);
}

// True for "mirvaloctl-" and a number from 0 to 4294967294 without leading zeros.
inline bool isToolClientId(const std::string& id)
{
    static constexpr std::string_view prefix = "mirvaloctl-";
    if (id.rfind(prefix, 0) != 0) return false;
    const std::string digits = id.substr(prefix.size());
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::stoull(digits) <= 4294967294ull;
}

// The lines of `text`, each without its newline.
inline std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// A request's params as canonical JSON, "none" without params.
inline std::string paramsText(const std::optional<JSONValue>& value)
{
    return value ? MirvaloJSON::encode(*value) : "none";
}

// A stand-in for the agent: the real bus server on a temporary root's "run/bus.sock", answering each method as the test
// scripts it and recording every request. Before its answer a method may push notifications to the caller; its answer
// may be a result, an error, none at all, or the end of the connection.
class ScriptedPeer {
public:
    struct Script {
        std::optional<JSONValue> result{}; // the answer, when no error
        std::vector<JSONValue> results{}; // instead of `result`: answered in turn, the last one again and again
        std::optional<JSONRPCError> error{}; // answered instead of a result
        std::vector<std::pair<std::string, std::optional<JSONValue>>> pushesFirst{}; // sent before the answer
        bool silent = false; // never answered
        bool dropConnection = false; // the server stops instead of answering
    };
    struct Request {
        std::string clientId;
        std::vector<std::string> capabilities;
        std::string method;
        std::optional<JSONValue> params;
        std::chrono::steady_clock::time_point at{};
    };

    explicit ScriptedPeer(std::string protocolVersion = "1.1.0")
    {
        std::filesystem::create_directories(root.path() / "run");
        BusServer::Configuration configuration;
        configuration.socketPath = socketPath().string();
        configuration.protocolVersion = std::move(protocolVersion);
        server_ = BusServer::make(std::move(configuration), BusServer::defaultLogger(), &loop_);
        server_->onDisconnect([this](const std::optional<std::string>&) { ++endedConnections_; });
        loop_.runToCompletion(server_->start());
    }
    ~ScriptedPeer()
    {
        loop_.runToCompletion(server_->stop());
        loop_.stop();
    }

    std::filesystem::path socketPath() const { return root.path() / "run/bus.sock"; }
    std::string rootText() const { return root.path().string(); }

    void script(const std::string& method, Script script)
    {
        auto shared = std::make_shared<const Script>(std::move(script));
        auto answered = std::make_shared<std::atomic<std::size_t>>(0);
        std::weak_ptr<BusServer> weak = server_;
        server_->registerMethod(method,
            [this, method, shared, answered, weak](
                const BusServer::CallerContext& caller, std::optional<JSONValue> params) -> Awaitable<JSONValue> {
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(
                        {caller.clientId, caller.capabilities, method, params, std::chrono::steady_clock::now()});
                }
                const std::size_t turn = (*answered)++;
                auto server = weak.lock();
                for (const auto& [name, pushed] : shared->pushesFirst)
                    co_await server->push(caller.clientId, name, pushed);
                if (shared->dropConnection) {
                    spawn(loop_.executor(), server->stop());
                }
                if (shared->silent || shared->dropConnection) co_await sleepFor(std::chrono::hours(1));
                if (shared->error) throw *shared->error;
                if (!shared->results.empty()) co_return shared->results[std::min(turn, shared->results.size() - 1)];
                co_return shared->result.value_or(JSONValue());
            });
    }
    void answer(const std::string& method, JSONValue result) { script(method, Script{.result = std::move(result)}); }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> hellos() const { return server_->connectedClients(); }
    // Connections that have ended, with or without an accepted hello.
    int endedConnections() const { return endedConnections_; }

    // Ends every connection; the server listens no more.
    void stop() { loop_.runToCompletion(server_->stop()); }

    TemporaryFolder root{"ctl-peer"};

private:
    EventLoop loop_{1};
    std::shared_ptr<BusServer> server_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::atomic<int> endedConnections_{0};
};

} // namespace mirvalo::testsupport
