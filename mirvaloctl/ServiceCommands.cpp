/*
 * Sends a service command as a request over the agent's bus and prints the answer as lines of
 * text. declare binds the options to fields, so the command line has to be parsed before run reads
 * them. The path through run is to connect, send the request with a time limit, print and close;
 * an exception on the way skips what is left of it. With follow, Logs stays connected after its
 * answer and goes on printing what the agent pushes.
 */
#include "mirvaloctl/ServiceCommands.h"

#include <chrono>

#include <CLI/CLI.hpp>

#include "MirvaloBus/BusClient.h"
#include "MirvaloProtocol/BusMethod.h"
#include "mirvaloctl/Output.h"

namespace mirvalo::mirvaloctl {

namespace {

using namespace std::chrono_literals;

constexpr const char* serviceIdHelp = "Id del servicio";
constexpr std::string_view logNotification = "ctl.log";

void declareServiceId(CLI::App& command, std::string& serviceId)
{
    // The empty type name keeps CLI11 from showing its own type label beside the argument in the
    // help.
    command.add_option("service-id", serviceId, serviceIdHelp)->required()->type_name("");
}

JSONValue idParams(const std::string& serviceId) { return JSONValue(JSONValue::Object{{"id", JSONValue(serviceId)}}); }

// A line's text when it is a JSON string, else an empty line.
std::string lineText(const JSONValue* value)
{
    // A null pointer and a value of another type end alike, so such an element still prints, as a
    // blank line.
    const std::string* text = value ? value->stringValue() : nullptr;
    return text ? *text : std::string();
}

std::string integerText(const JSONValue& row, std::string_view key, std::string_view fallback)
{
    // The test is for presence and not for value: a pid of 0 prints as 0, and the fallback is used
    // when integerOf yields nothing.
    const auto number = integerOf(row, key);
    return number ? std::to_string(*number) : std::string(fallback);
}

} // namespace

std::string renderServiceRow(const JSONValue& row)
{
    // A row with id web, state stopped and version 1.2.0, without pid and restarts, gives "web
    // stopped  v1.2.0  pid=-  restarts=0".
    return textOf(row, "id", "?") + "  " + textOf(row, "state", "?") + "  v" + textOf(row, "version", "?")
        + "  pid=" + integerText(row, "pid", "-") + "  restarts=" + integerText(row, "restarts", "0");
}

void Status::declare(CLI::App& command) { rootOptions.declare(command); }

Awaitable<void> Status::run() const
{
    auto client = co_await rootOptions.connect();
    const JSONValue answer = co_await client->request(std::string(BusMethod::Ctl::status), std::nullopt, 30s);
    printLine("Mirvalo " + textOf(answer, "platformVersion", "?") + " — " + rootOptions.root);
    for (const JSONValue& row : elementsOf(answer.find("services"))) printLine(renderServiceRow(row));
    co_await client->close();
}

void List::declare(CLI::App& command) { rootOptions.declare(command); }

Awaitable<void> List::run() const
{
    auto client = co_await rootOptions.connect();
    const JSONValue answer = co_await client->request(std::string(BusMethod::Ctl::list), std::nullopt, 30s);
    for (const JSONValue& row : elementsOf(answer)) printLine(renderServiceRow(row));
    co_await client->close();
}

void Start::declare(CLI::App& command)
{
    rootOptions.declare(command);
    declareServiceId(command, serviceId);
}

Awaitable<void> Start::run() const
{
    auto client = co_await rootOptions.connect();
    co_await client->request(std::string(BusMethod::Ctl::start), idParams(serviceId), 30s);
    printLine("start solicitado: " + serviceId);
    co_await client->close();
}

void Stop::declare(CLI::App& command)
{
    rootOptions.declare(command);
    declareServiceId(command, serviceId);
}

Awaitable<void> Stop::run() const
{
    auto client = co_await rootOptions.connect();
    // The answer comes once the service has stopped, so this request may take 60 s where the
    // others here get 30 s.
    co_await client->request(std::string(BusMethod::Ctl::stop), idParams(serviceId), 60s);
    printLine("stop completado: " + serviceId);
    co_await client->close();
}

void Logs::declare(CLI::App& command)
{
    rootOptions.declare(command);
    declareServiceId(command, serviceId);
    command.add_option("--lines", lines, "Cuántas líneas recientes")->type_name("<lines>");
    command.add_flag("--follow", follow, "Seguir en vivo");
}

Awaitable<void> Logs::run() const
{
    auto client = co_await rootOptions.connect();
    // The line count travels as a double, which holds whole numbers exactly up to 2^53.
    const JSONValue params(JSONValue::Object{
        {"id", JSONValue(serviceId)}, {"lines", JSONValue(static_cast<double>(lines))}, {"follow", JSONValue(follow)}});
    const JSONValue answer = co_await client->request(std::string(BusMethod::Ctl::logs), params, 30s);
    for (const JSONValue& line : elementsOf(answer)) printLine(lineText(&line), follow);
    if (follow) {
        // The stream first yields what arrived since the connection opened, so a line pushed before this point is not
        // lost.
        auto notifications = client->notifications();
        // An empty result marks the end of the stream and ends the loop; the client is then closed
        // as in the other commands.
        while (auto notification = co_await notifications.next()) {
            // The stream may carry notifications of other methods too, and these are passed over
            // without a line.
            if (notification->method != logNotification) continue;
            printLine(lineText(notification->params ? &*notification->params : nullptr), true);
        }
    }
    co_await client->close();
}

} // namespace mirvalo::mirvaloctl
