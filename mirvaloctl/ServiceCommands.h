#pragma once

// The service commands: the platform's state, the service rows, starting and stopping a service, and a service's
// output, recent and followed.

#include <cstdint>
#include <string>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Executor.h"
#include "mirvaloctl/RootOptions.h"

namespace CLI {
class App;
}

namespace mirvalo::mirvaloctl {

// One service row as a line: id, state, "v" and the version, "pid=" and the pid, "restarts=" and the restarts,
// separated by two blanks; "?" for a missing text, "-" for a missing pid, "0" for missing restarts.
std::string renderServiceRow(const JSONValue& row);

// "Mirvalo <platform version> — <root as typed>", then a row per service.
struct Status {
    RootOptions rootOptions;
    void declare(CLI::App& command);
    Awaitable<void> run() const;
};

// A row per service, without a header.
struct List {
    RootOptions rootOptions;
    void declare(CLI::App& command);
    Awaitable<void> run() const;
};

// "start solicitado: <service id>" once the agent has answered.
struct Start {
    RootOptions rootOptions;
    std::string serviceId;
    void declare(CLI::App& command);
    Awaitable<void> run() const;
};

// "stop completado: <service id>" once the agent has stopped the service.
struct Stop {
    RootOptions rootOptions;
    std::string serviceId;
    void declare(CLI::App& command);
    Awaitable<void> run() const;
};

// The service's recent output lines, then, with `follow`, every later line until the connection ends.
struct Logs {
    RootOptions rootOptions;
    std::string serviceId;
    std::int64_t lines = 50;
    bool follow = false;
    void declare(CLI::App& command);
    Awaitable<void> run() const;
};

} // namespace mirvalo::mirvaloctl
