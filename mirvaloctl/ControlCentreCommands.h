#pragma once

// The control-centre and diagnostics commands: enrolment against a control centre, the link's state and the
// diagnostics bundle, all done by the agent.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Runs the device-authorization flow through the agent: shows where to approve and with which code, then, unless
// `noFollow`, polls the flow until a verdict. Every ending starts the connection's close without waiting for it.
struct ConnectAccount {
    static constexpr std::chrono::seconds deadline{600};
    static constexpr std::chrono::milliseconds pause{400};

    // The monotonic clock and the pause of the polling loop, handed in so that a test runs its 600 s at once.
    struct Timing {
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<Awaitable<void>(std::chrono::steady_clock::duration)> sleep;
    };
    static Timing realTiming();

    RootOptions rootOptions;
    std::string url;
    std::optional<std::string> ccPublicKey;
    std::optional<std::string> ccKeyId;
    bool noFollow = false;

    void declare(CLI::App& command);
    Awaitable<void> run() const;
    // The params of "ctl.cc.connect": the url, and each key member only when given.
    JSONValue::Object connectParams() const;

    // The three lines shown for the flow's first answer.
    static std::vector<std::string> startLines(const JSONValue& started);
    // "Esperando aprobación…", then a poll at once and one `pause` after each answer handled, until a phase ends the
    // flow or `deadline` has passed; only a change of phase is acted on. Prints its lines through `print`; gives true
    // when the device was enrolled. A failed poll passes on at once.
    static Awaitable<bool> follow(
        std::function<Awaitable<JSONValue>()> poll, Timing timing, std::function<void(const std::string&)> print);
};

// The account-connection flow's status, printed whole.
struct ConnectStatus {
    RootOptions rootOptions;
    void declare(CLI::App& command);
    Awaitable<void> run() const;
};

// The control-centre link's status, printed whole.
struct CCStatus {
    RootOptions rootOptions;
    void declare(CLI::App& command);
    Awaitable<void> run() const;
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
