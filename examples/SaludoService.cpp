// An example service: the smallest program that lives well under the Mirvalo agent. The agent
// starts it with MIRVALO_BUS_SOCKET and MIRVALO_SERVICE_ID in its environment; it connects to
// the bus and says hello with its service id, answers "health.ping", prints a line now and
// then (the agent keeps its output) and ends when the agent asks it to stop or goes away.
// For the tray it publishes one value, the greetings so far ("saludos"), and offers the tool
// "saludo.saludar", which greets at once; its manifest adds the tray section (that value, the
// tool as an action, a link to its configuration panel) and the configuration schema.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "MirvaloBus/BusClient.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"

using namespace mirvalo;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line)
{
    std::cout << line << std::endl;
}

// The greetings so far, published to the tray after each one.
struct Greetings {
    std::shared_ptr<BusClient> client;
    std::int64_t count = 0;

    Awaitable<void> greet(const std::string& line)
    {
        ++count;
        say("saludo: " + line + " (" + std::to_string(count) + ")");
        co_await publish();
    }
    Awaitable<void> publish()
    {
        JSONValue params = tally("values");
        co_await client->notify("tray.update", std::move(params));
    }
    // {"saludos": count}, under `member` when one is named. (Built step by step: g++ 12 breaks a
    // braced temporary in a statement that awaits.)
    JSONValue tally(const std::string& member = {}) const
    {
        JSONValue::Object values;
        values.emplace("saludos", JSONValue(static_cast<double>(count)));
        if (member.empty()) return JSONValue(std::move(values));
        JSONValue::Object wrapped;
        wrapped.emplace(member, JSONValue(std::move(values)));
        return JSONValue(std::move(wrapped));
    }
};

Awaitable<void> keepTalking(std::shared_ptr<Greetings> greetings)
{
    for (;;) {
        co_await sleepFor(15s);
        co_await greetings->greet("sigo aquí");
    }
}

Awaitable<int> serve()
{
    const char* socketPath = std::getenv("MIRVALO_BUS_SOCKET");
    const char* serviceId = std::getenv("MIRVALO_SERVICE_ID");
    if (socketPath == nullptr || serviceId == nullptr) {
        std::cerr << "saludo: faltan MIRVALO_BUS_SOCKET y MIRVALO_SERVICE_ID; lo arranca el agente" << std::endl;
        co_return 2;
    }

    BusClient::Configuration configuration;
    configuration.socketPath = socketPath;
    configuration.clientId = serviceId;
    auto client = BusClient::make(configuration);

    // Ends the service: a stop request, or the end of the connection.
    OneShot<void> finished;
    client->registerHandler("health.ping", [](RPCConnection::Params) -> Awaitable<JSONValue> {
        co_return JSONValue(JSONValue::Object{{"ok", true}});
    });
    client->registerHandler("service.stop", [finished](RPCConnection::Params) -> Awaitable<JSONValue> {
        finished.setValue();
        co_return JSONValue(JSONValue::Object{});
    });
    client->onDisconnect([finished] { finished.setValue(); });
    auto greetings = std::make_shared<Greetings>();
    greetings->client = client;
    client->registerHandler("tool.call", [greetings](RPCConnection::Params) -> Awaitable<JSONValue> {
        co_await greetings->greet("¡hola!");
        co_return greetings->tally();
    });

    const std::vector<BusClient::Duration> backoff{100ms, 300ms, 1s};
    co_await client->connectWithRetry(backoff);
    say(std::string("saludo: hola, conectado al bus como ") + serviceId);
    co_await greetings->publish();

    const Executor executor = co_await boost::asio::this_coro::executor;
    Task<void> talking = spawn(executor, keepTalking(greetings));
    co_await finished.wait();
    talking.cancel();
    say("saludo: adiós");
    co_await client->close();
    co_return 0;
}

} // namespace

int main()
{
    try {
        return EventLoop::shared().runToCompletion(serve());
    } catch (const std::exception& error) {
        std::cerr << "saludo: " << error.what() << std::endl;
        return 1;
    }
}
