#pragma once

// The `tools` group of commands: the agent's tool broker seen from the shell.

#include <cstdint>
#include <optional>
#include <string>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Executor.h"
#include "mirvaloctl/BusCommand.h"
#include "mirvaloctl/RootOptions.h"

namespace CLI {
class App;
}

namespace mirvalo::mirvaloctl {

struct Tools {
    // A tool of the catalogue: "<qualified>  —  <description>"; "?" for a missing name, nothing for a missing
    // description.
    static std::string listLine(const JSONValue& tool);
    // An audit entry: "<caller> → <tool>  [<outcome>] origin=<origin> <correlation id>"; "?" for a missing text,
    // nothing for a missing correlation id.
    static std::string auditLine(const JSONValue& entry);
    // A span of a trace: "<caller> → <tool>  [<outcome>]  <duration>ms", the duration with one decimal; without a
    // numeric duration the line ends in the two blanks.
    static std::string traceLine(const JSONValue& span);

    // Every tool, in the order the agent sends them.
    struct ToolsList {
        RootOptions rootOptions;
        void declare(CLI::App& command);
        BusRequest request() const;
        Awaitable<void> run() const;
    };

    // Calls one tool with JSON arguments and prints its result whole.
    struct ToolsCall {
        RootOptions rootOptions;
        std::string tool;
        std::string args = "{}";
        std::optional<std::string> correlation;
        void declare(CLI::App& command);
        BusRequest request() const;
        Awaitable<void> run() const;
    };

    // The broker's last `limit` audit entries, oldest first.
    struct ToolsAudit {
        RootOptions rootOptions;
        std::int64_t limit = 50;
        void declare(CLI::App& command);
        BusRequest request() const;
        Awaitable<void> run() const;
    };

    // The spans recorded under one correlation id.
    struct ToolsTrace {
        RootOptions rootOptions;
        std::string correlationId;
        void declare(CLI::App& command);
        BusRequest request() const;
        Awaitable<void> run() const;
    };
};

} // namespace mirvalo::mirvaloctl
