#include "mirvaloctl/ControlCentreCommands.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "mirvaloctl/BusCommand.h"
#include "mirvaloctl/Mirvaloctl.h"
#include "mirvaloctl/Output.h"

namespace mirvalo::mirvaloctl {

namespace {

using namespace std::chrono_literals;

constexpr const char* publicKeyHelp = "Clave pública Ed25519 del CC (base64) para pinear";

void printEnrolled(const JSONValue& answer) { printLine(Enroll::enrolledLine(answer)); }

} // namespace

void Enroll::declare(CLI::App& command)
{
    rootOptions.declare(command);
    command
        .add_option("token", token,
            "Enrollment token emitido por el CC; - lo lee de la entrada estándar y, sin él, se toma de "
            "MIRVALO_ENROLL_TOKEN (ni la lista de procesos ni el historial lo ven)")
        ->type_name("");
    command.add_option("--url", url, controlCentreURLHelp)->required()->type_name("<url>");
    command.add_option("--cc-public-key", ccPublicKey, publicKeyHelp)->type_name("<cc-public-key>");
}

std::string Enroll::chosenToken(const std::optional<std::string>& argument, std::istream& input, const char* variable)
{
    std::string chosen;
    if (argument && *argument == "-") {
        std::getline(input, chosen);
        if (!chosen.empty() && chosen.back() == '\r') chosen.pop_back();
    } else if (argument) {
        chosen = *argument;
    } else if (variable) {
        chosen = variable;
    }
    if (chosen.empty()) throw Mirvaloctl::ValidationError(missingToken);
    return chosen;
}

std::string Enroll::enrolledLine(const JSONValue& answer)
{
    const JSONValue* primary = answer.find("primary");
    const bool isPrimary = primary && primary->boolValue() == std::optional<bool>(true);
    return "enrolado: device=" + textOf(answer, "deviceId", "?") + " sesión=" + textOf(answer, "sessionId", "?")
        + " primary=" + (isPrimary ? "true" : "false");
}

Awaitable<void> Enroll::run() const
{
    // Read before connecting: without a token nothing reaches the agent. Standard input may keep us waiting.
    std::string chosen
        = co_await runBlocking([this] { return chosenToken(token, std::cin, std::getenv(tokenVariable)); });
    co_await runBusRequest(rootOptions, request(std::move(chosen)), printEnrolled);
}

BusRequest Enroll::request(std::string chosenToken) const
{
    JSONValue::Object params{{"token", JSONValue(std::move(chosenToken))}, {"url", JSONValue(url)}};
    if (ccPublicKey) params["ccPublicKey"] = JSONValue(*ccPublicKey);
    return {BusMethod::Ctl::enroll, fixedParams(std::move(params)), 30s};
}

void Diag::Collect::declare(CLI::App& command) { rootOptions.declare(command); }

Awaitable<void> Diag::Collect::run() const
{
    return runBusRequest(rootOptions, {BusMethod::Ctl::diagCollect, noParams(), 60s},
        [](const JSONValue& answer) { printLine(textOf(answer, "path", "?")); });
}

} // namespace mirvalo::mirvaloctl
