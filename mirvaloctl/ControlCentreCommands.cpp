/*
 * Has the agent enrol the device, report on its control-centre link and gather diagnostics. Most
 * commands hand one request to runBusRequest; ConnectAccount drives its own client, since it sends
 * a start request and then repeated status requests over the same connection. Its run() wires the
 * real clock and the bus into follow(), which sees only functions and reduces a series of phases
 * to a yes or no.
 */
#include "mirvaloctl/ControlCentreCommands.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "MirvaloBus/BusClient.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/Sleep.h"
#include "MirvaloRuntime/Task.h"
#include "mirvaloctl/BusCommand.h"
#include "mirvaloctl/Mirvaloctl.h"
#include "mirvaloctl/Output.h"

namespace mirvalo::mirvaloctl {

namespace {

using namespace std::chrono_literals;

constexpr const char* publicKeyHelp = "Clave pública Ed25519 del CC (base64) para pinear";

constexpr std::string_view connectMethod = "ctl.cc.connect";
constexpr std::string_view connectStatusMethod = "ctl.cc.connect.status";

// The verdict line of a phase that ends the flow, with whether it ends well; none for a phase that does not.
std::optional<std::pair<std::string, bool>> verdictOf(const std::string& phase, const JSONValue& answer)
{
    if (phase == "enrolled") return std::pair{"✓ Enrolado: device=" + textOf(answer, "deviceId", "?"), true};
    if (phase == "denied") return std::pair{std::string("✗ Aprobación denegada."), false};
    if (phase == "expired")
        return std::pair{std::string("✗ Autorización expirada — vuelve a intentar (connect-account)."), false};
    if (phase == "failed") return std::pair{"✗ Falló: " + textOf(answer, "error", "?"), false};
    // Any other phase, including the "?" that stands for an answer without one, is not an ending,
    // so follow() keeps polling until its deadline.
    return std::nullopt;
}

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
    // Stays empty when input ends at once or no source is given, and the check below turns that
    // into the error. An argument always wins over the variable, so an explicit "" fails even when
    // the environment holds a token.
    std::string chosen;
    if (argument && *argument == "-") {
        std::getline(input, chosen);
        // getline removes only the '\n', so a line "abc\r\n" arrives as "abc\r" and would be sent
        // with the stray '\r'.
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
    // Only a boolean true counts as primary; a missing member or one of another type prints false.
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
    // Left out altogether when not given, so the agent sees no member instead of a null or empty
    // key.
    if (ccPublicKey) params["ccPublicKey"] = JSONValue(*ccPublicKey);
    return {BusMethod::Ctl::enroll, fixedParams(std::move(params)), 30s};
}

ConnectAccount::Timing ConnectAccount::realTiming()
{
    return {[] { return std::chrono::steady_clock::now(); }, sleepFor};
}

void ConnectAccount::declare(CLI::App& command)
{
    rootOptions.declare(command);
    command.add_option("--url", url, controlCentreURLHelp)->required()->type_name("<url>");
    command.add_option("--cc-public-key", ccPublicKey, publicKeyHelp)->type_name("<cc-public-key>");
    command.add_option("--cc-key-id", ccKeyId, "keyId de la clave de firma del CC del producto para pinear")
        ->type_name("<cc-key-id>");
    command.add_flag("--no-follow", noFollow, "No seguir el flujo: solo iniciar y devolver userCode/verificationUri.");
}

JSONValue::Object ConnectAccount::connectParams() const
{
    JSONValue::Object params{{"url", JSONValue(url)}};
    if (ccPublicKey) params["ccPublicKey"] = JSONValue(*ccPublicKey);
    if (ccKeyId) params["ccKeyId"] = JSONValue(*ccKeyId);
    return params;
}

std::vector<std::string> ConnectAccount::startLines(const JSONValue& started)
{
    return {"Para conectar tu cuenta, abre en el navegador:", "  " + textOf(started, "verificationUri", "?"),
        "e introduce el código:  " + textOf(started, "userCode", "?")};
}

Awaitable<bool> ConnectAccount::follow(
    std::function<Awaitable<JSONValue>()> poll, Timing timing, std::function<void(const std::string&)> print)
{
    print("Esperando aprobación…");
    // Fixed once, so the 600 s cover polls and pauses together. With instant answers, polls start
    // at 0, 0.4, 0.8 s and so on up to 599.6 s, about 1500 of them. The limit is checked only
    // before a poll: one already under way is awaited, and its verdict still counts.
    const auto end = timing.now() + deadline;
    std::string previous;
    for (;;) {
        if (timing.now() >= end) {
            print("✗ Tiempo de espera agotado.");
            co_return false;
        }
        const JSONValue answer = co_await poll();
        std::string phase = textOf(answer, "phase", "?");
        // Skipping a repeated phase loses nothing, because a phase with a verdict returns at its
        // first sight; `previous` therefore only ever holds phases that do not end the flow.
        if (phase != previous) {
            if (auto verdict = verdictOf(phase, answer)) {
                print(verdict->first);
                co_return verdict->second;
            }
            previous = std::move(phase);
        }
        co_await timing.sleep(pause);
    }
}

Awaitable<void> ConnectAccount::run() const
{
    // Outside the try block: if connecting fails there is no client to close, and the exception
    // passes straight on.
    auto client = co_await rootOptions.connect();
    // Starts as true so that --no-follow, which never learns a verdict, ends successfully once the
    // code is shown.
    bool enrolled = true;
    std::exception_ptr failure;
    try {
        std::optional<JSONValue> params = JSONValue(connectParams());
        const JSONValue started = co_await client->request(std::string(connectMethod), std::move(params), 30s);
        for (const std::string& line : startLines(started)) printLine(line);
        if (!noFollow) {
            std::function<Awaitable<JSONValue>()> poll
                = [client] { return client->request(std::string(connectStatusMethod), std::nullopt, 30s); };
            std::function<void(const std::string&)> print = [](const std::string& line) { printLine(line, true); };
            enrolled = co_await follow(std::move(poll), realTiming(), std::move(print));
        }
    } catch (...) {
        // Held back instead of passing on, so that success and failure share the one close below
        // before the error is thrown again.
        failure = std::current_exception();
    }
    // Every ending closes in the background; the process ends without waiting for it.
    spawn(EventLoop::shared().executor(), client->close());
    // A failed request surfaces as its own error. ExitCodeFailure is left for a flow that ended
    // without enrolment, by verdict or by deadline, whose line follow() has already printed.
    if (failure) std::rethrow_exception(failure);
    if (!enrolled) throw Mirvaloctl::ExitCodeFailure();
}

void ConnectStatus::declare(CLI::App& command) { rootOptions.declare(command); }

Awaitable<void> ConnectStatus::run() const
{
    // Asks once for what ConnectAccount polls, so a flow started with --no-follow can be checked
    // later.
    return runBusRequest(rootOptions, {connectStatusMethod, noParams(), 30s}, printAnswerAsJSON);
}

void CCStatus::declare(CLI::App& command) { rootOptions.declare(command); }

Awaitable<void> CCStatus::run() const
{
    return runBusRequest(rootOptions, {BusMethod::Ctl::ccStatus, noParams(), 30s}, printAnswerAsJSON);
}

void Diag::Collect::declare(CLI::App& command) { rootOptions.declare(command); }

Awaitable<void> Diag::Collect::run() const
{
    return runBusRequest(rootOptions, {BusMethod::Ctl::diagCollect, noParams(), 60s},
        [](const JSONValue& answer) { printLine(textOf(answer, "path", "?")); });
}

} // namespace mirvalo::mirvaloctl
