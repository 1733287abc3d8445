#pragma once

// What the tests of the kit's live side share: a UI strand to run the models on, a count of the
// calls an observer gets, and a stand-in agent on the project's own bus server that records
// every request and answers as the test says.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "MirvaloBus/BusServer.h"
#include "MirvaloKit/PanelFormModel.h"
#include "MirvaloKit/tests/KitTestSupport.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Sleep.h"
#include "tests/support/Eventually.h"
#include "tests/support/JSONText.h"

namespace mirvalo::kittest {

using testsupport::text;

} // namespace mirvalo::kittest

namespace mirvalo {
inline void PrintTo(const PanelFormModel::Phase& phase, std::ostream* out)
{
    *out << static_cast<int>(phase.kind) << " " << phase.message;
}
} // namespace mirvalo

namespace mirvalo::kittest {

// Runs `work` on the UI executor and waits for its result.
template <class Work>
auto onUIThread(const Executor& ui, Work work) -> decltype(work())
{
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    boost::asio::post(ui, [&task] { task(); });
    return result.get();
}

// How many times an observer was called; read from any thread.
struct Calls {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    std::function<void()> observer() const
    {
        return [count = count] { ++*count; };
    }
    int operator*() const { return count->load(); }
};

// A stand-in agent: a bus server on "run/bus.sock" under `root` that serves the methods the
// platform client calls, records each request as method and params text ("none" without
// params), and answers with what the test set for the method ({} when nothing was set).
class StandInAgent {
public:
    using Answer = std::function<Awaitable<JSONValue>(std::optional<JSONValue> params)>;

    struct Request {
        std::string method;
        std::string params;
        friend bool operator==(const Request&, const Request&) = default;
        friend std::ostream& operator<<(std::ostream& out, const Request& request)
        {
            return out << request.method << " " << request.params;
        }
    };

    StandInAgent(EventLoop& loop, const std::filesystem::path& root) : loop_(loop)
    {
        std::filesystem::create_directories(root / "run");
        BusServer::Configuration configuration;
        configuration.socketPath = (root / "run/bus.sock").string();
        server_ = BusServer::make(std::move(configuration), BusServer::defaultLogger(), &loop);
        for (const char* method : {"ctl.status", "ctl.start", "ctl.stop", "ctl.tools.call", "ctl.cc.status",
                 "ctl.enroll", "ctl.cc.connect", "ctl.cc.connect.status", "ctl.cc.connect.cancel", "config.get",
                 "config.effective", "config.validate", "config.patch"}) {
            server_->registerMethod(method, [state = state_, method = std::string(method)](
                                                const BusServer::CallerContext&, std::optional<JSONValue> params) {
                return serve(state, method, std::move(params));
            });
        }
        server_->onHello([state = state_](const std::string& clientId, const auto&) {
            std::lock_guard lock(state->mutex);
            state->hellos.push_back(clientId);
        });
        server_->onDisconnect([state = state_](const std::optional<std::string>&) { ++state->disconnects; });
        answer("ctl.status", R"({"platformVersion": "1.1.0", "services": []})");
        loop.runToCompletion(server_->start());
    }

    ~StandInAgent() { stop(); }

    void stop()
    {
        if (server_->isRunning()) loop_.runToCompletion(server_->stop());
    }

    void answer(const std::string& method, Answer answer)
    {
        std::lock_guard lock(state_->mutex);
        state_->answers[method] = std::move(answer);
    }
    // Answers with a fixed result.
    void answer(const std::string& method, const std::string& result)
    {
        answer(method, [value = json(result)](std::optional<JSONValue>) -> Awaitable<JSONValue> { co_return value; });
    }
    // Answers with an error.
    void refuse(const std::string& method, std::int64_t code, const std::string& message,
        std::optional<std::string> data = std::nullopt)
    {
        std::optional<JSONValue> decoded = data ? std::optional<JSONValue>(json(*data)) : std::nullopt;
        answer(method, [=](std::optional<JSONValue>) -> Awaitable<JSONValue> {
            throw JSONRPCError(code, message, decoded);
            co_return JSONValue();
        });
    }

    std::vector<Request> requests() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }
    std::vector<std::string> hellos() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->hellos;
    }
    int disconnects() const { return state_->disconnects.load(); }

    std::optional<std::vector<std::string>> capabilities(const std::string& clientId) const
    {
        return server_->capabilities(clientId);
    }

    bool push(const std::string& method, std::optional<std::string> params)
    {
        const std::vector<std::string> clients = server_->connectedClients();
        if (clients.empty()) return false;
        std::optional<JSONValue> decoded = params ? std::optional<JSONValue>(json(*params)) : std::nullopt;
        return loop_.runToCompletion(server_->push(clients.back(), method, std::move(decoded)));
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::map<std::string, Answer> answers;
        std::vector<Request> requests;
        std::vector<std::string> hellos;
        std::atomic<int> disconnects{0};
    };

    static Awaitable<JSONValue> serve(std::shared_ptr<State> state, std::string method, std::optional<JSONValue> params)
    {
        Answer answer;
        {
            std::lock_guard lock(state->mutex);
            state->requests.push_back({method, params ? text(*params) : "none"});
            if (auto found = state->answers.find(method); found != state->answers.end()) answer = found->second;
        }
        if (!answer) co_return JSONValue(JSONValue::Object{});
        co_return co_await answer(std::move(params));
    }

    EventLoop& loop_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<BusServer> server_;
};

} // namespace mirvalo::kittest
