#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "MirvaloRuntime/Executor.h"

namespace CLI {
class App;
}

namespace mirvalo {
class BusClient;
}

namespace mirvalo::mirvaloctl {

// The option every bus command declares first: the agent's data root, and the connection to the agent's bus under it.
struct RootOptions {
    static constexpr const char* rootHelp = "Raíz de datos de la plataforma (la misma de mirvalo-agentd --root).";
    // The pauses before the second and the third connection attempt.
    static constexpr std::chrono::milliseconds retryPauses[]
        = {std::chrono::milliseconds(100), std::chrono::milliseconds(300)};
    // The highest number a client id carries.
    static constexpr std::uint32_t highestClientNumber = 4294967294u;

    std::string root;

    // Adds the required `--root <root>` to `command`, bound to `root`.
    void declare(CLI::App& command);

    // The root as typed followed by "/run/bus.sock": no tilde expansion, no normalisation.
    std::string socketPath() const;

    // "mirvaloctl-" and a number drawn uniformly from 0 to 4294967294 by the system's random generator.
    static std::string newClientId();

    // A bus client whose hello the agent accepted: an attempt at once and one after each of the pauses; a refused hello
    // ends it at once, and after the third attempt its failure is thrown. The client says hello with a fresh client id,
    // the protocol version and no capabilities, on the process-wide loops.
    Awaitable<std::shared_ptr<BusClient>> connect() const;
};

} // namespace mirvalo::mirvaloctl
