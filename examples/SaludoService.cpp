// An example service: the smallest program that lives well under the Mirvalo agent. The agent
// starts it with MIRVALO_BUS_SOCKET and MIRVALO_SERVICE_ID in its environment; it connects to
// the bus and says hello with its service id, answers "health.ping", prints a line now and
// then (the agent keeps its output) and ends when the agent asks it to stop or goes away.

#include <chrono>
#include <cstdlib>
#include <iostream>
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

Awaitable<void> keepTalking()
{
    for (int count = 1;; ++count) {
        co_await sleepFor(15s);
        say("saludo: sigo aquí (" + std::to_string(count) + ")");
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

    const std::vector<BusClient::Duration> backoff{100ms, 300ms, 1s};
    co_await client->connectWithRetry(backoff);
    say(std::string("saludo: hola, conectado al bus como ") + serviceId);

    const Executor executor = co_await boost::asio::this_coro::executor;
    Task<void> talking = spawn(executor, keepTalking());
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
