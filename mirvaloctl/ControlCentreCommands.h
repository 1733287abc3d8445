#pragma once

// The control-centre and diagnostics commands: enrolment against a control centre, the link's state and the
// diagnostics bundle, all done by the agent.

#include <iosfwd>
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

// The help text of `--url`, shared by the commands that name a control centre.
inline constexpr const char* controlCentreURLHelp = "URL base del CC (p. ej. https://cc.example.com)";

// Enrols the device against a control centre with a token it issued: "enrolado: device=<id> sesión=<sid>
// primary=<true|false>". The token is a secret: besides the argument, where every local user reads it in the process
// list, it comes from standard input ("-") or from the environment, which only its own user reads.
struct Enroll {
    static constexpr const char* tokenVariable = "MIRVALO_ENROLL_TOKEN";
    static constexpr const char* missingToken = "falta el token de enrolamiento: pásalo como argumento, con - por la "
                                                "entrada estándar o en MIRVALO_ENROLL_TOKEN";

    RootOptions rootOptions;
    std::optional<std::string> token;
    std::string url;
    std::optional<std::string> ccPublicKey;

    void declare(CLI::App& command);
    Awaitable<void> run() const;
    // The request that sends `chosenToken`.
    BusRequest request(std::string chosenToken) const;

    // The token to send: the argument; for "-" one line of `input` without its line end; without an argument
    // `variable`, the value of MIRVALO_ENROLL_TOKEN when set. None of them, or an empty token, throws the validation
    // error `missingToken`.
    static std::string chosenToken(
        const std::optional<std::string>& argument, std::istream& input, const char* variable);
    // The line printed for the agent's answer.
    static std::string enrolledLine(const JSONValue& answer);
};

// The `diag` group.
struct Diag {
    // Builds the diagnostics bundle and prints its path, "?" when the answer has none.
    struct Collect {
        RootOptions rootOptions;
        void declare(CLI::App& command);
        Awaitable<void> run() const;
    };
};

} // namespace mirvalo::mirvaloctl
