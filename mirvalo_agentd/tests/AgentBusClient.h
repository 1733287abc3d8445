#pragma once

// A bus client of a real agent, driven from the test's thread: its calls answered as a result or an error, and
// everything pushed to it kept for the test to read.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloBus/BusClient.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/EventLoop.h"

namespace mirvalo::testsupport {

// A result, or the error a request was answered with, as canonical JSON text.
struct Answer {
    std::optional<JSONValue> result;
    std::optional<std::int64_t> code;
    std::string message;
};

// One bus client of the agent, driven from the test's thread.
class Client {
public:
    Client(EventLoop& loop, const std::filesystem::path& socket, std::string id,
        std::vector<std::string> capabilities = {})
        : loop_(loop)
    {
        BusClient::Configuration configuration;
        configuration.socketPath = socket.string();
        configuration.clientId = std::move(id);
        configuration.capabilities = std::move(capabilities);
        client_ = BusClient::make(std::move(configuration), BusClient::defaultLogger(), &loop);
        loop.runToCompletion(client_->connect());
        // Everything pushed to the client is kept for the test to read.
        auto stream = client_->notifications();
        spawn(loop.executor(), drain(std::move(stream), received_));
    }

    ~Client() { loop_.runToCompletion(client_->close()); }

    Answer call(const std::string& method, std::optional<JSONValue> params = std::nullopt)
    {
        Answer answer;
        try {
            answer.result = loop_.runToCompletion(client_->request(method, std::move(params), std::chrono::seconds(60)));
        } catch (const JSONRPCError& error) {
            answer.code = error.code();
            answer.message = error.message();
        }
        return answer;
    }

    JSONValue result(const std::string& method, std::optional<JSONValue> params = std::nullopt)
    {
        Answer answer = call(method, std::move(params));
        EXPECT_TRUE(answer.result) << method << ": " << answer.message;
        return answer.result.value_or(JSONValue());
    }

    // The pushes received so far, as {"method", "params"} texts.
    std::vector<std::string> received() const
    {
        std::lock_guard lock(received_->mutex);
        return received_->items;
    }

private:
    struct Received {
        mutable std::mutex mutex;
        std::vector<std::string> items;
    };

    static Awaitable<void> drain(RPCConnection::NotificationStream stream, std::shared_ptr<Received> into)
    {
        while (auto notification = co_await stream.next()) {
            JSONValue::Object item{{"method", JSONValue(notification->method)}};
            if (notification->params) item["params"] = *notification->params;
            std::lock_guard lock(into->mutex);
            into->items.push_back(MirvaloJSON::encode(JSONValue(std::move(item))));
        }
    }

    EventLoop& loop_;
    std::shared_ptr<BusClient> client_;
    std::shared_ptr<Received> received_ = std::make_shared<Received>();
};

} // namespace mirvalo::testsupport
