/*
 * Turns the typed data root into a working connection to the agent's bus: declare binds the
 * option, and once the command line is parsed, connect derives the socket path, draws a client id
 * and returns a client that is ready for requests.
 */
#include "mirvaloctl/RootOptions.h"

#include <random>

#include <CLI/CLI.hpp>

#include "MirvaloBus/BusClient.h"

namespace mirvalo::mirvaloctl {

void RootOptions::declare(CLI::App& command)
{
    command.add_option("--root", root, rootHelp)->required()->type_name("<root>");
}

std::string RootOptions::socketPath() const { return root + "/run/bus.sock"; }

std::string RootOptions::newClientId()
{
    std::random_device device; // getrandom(2)
    std::uniform_int_distribution<std::uint32_t> number(0, highestClientNumber);
    return "mirvaloctl-" + std::to_string(number(device));
}

Awaitable<std::shared_ptr<BusClient>> RootOptions::connect() const
{
    BusClient::Configuration configuration;
    configuration.socketPath = socketPath();
    configuration.clientId = newClientId();
    auto client = BusClient::make(std::move(configuration), BusClient::defaultLogger());
    // When attempts fail at once, they fall at about 0, 100 and 400 ms.
    co_await client->connectWithRetry({std::begin(retryPauses), std::end(retryPauses)});
    co_return client;
}

} // namespace mirvalo::mirvaloctl
