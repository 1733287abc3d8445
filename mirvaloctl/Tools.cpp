/*
 * Builds the requests of the tools commands and the lines that show their answers. declare binds
 * options to fields, request turns the parsed fields into a method, parameters and a time limit,
 * and run hands that request to runBusRequest together with a printer. The list, audit and trace
 * commands print a line per element through the static line functions, while ToolsCall prints the
 * answer as JSON. request opens no connection, so it can be examined without an agent.
 */
#include "mirvaloctl/Tools.h"

#include <charconv>
#include <chrono>

#include <CLI/CLI.hpp>

#include "mirvaloctl/BusCommand.h"
#include "mirvaloctl/Config.h"
#include "mirvaloctl/Output.h"

namespace mirvalo::mirvaloctl {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view listMethod = "ctl.tools.list";
constexpr std::string_view callMethod = "ctl.tools.call";
constexpr std::string_view auditMethod = "ctl.tools.audit";
constexpr std::string_view traceMethod = "ctl.tools.trace";

// "<caller> → <tool>  [<outcome>]", the start of an audit entry's and of a span's line.
std::string callerToolOutcome(const JSONValue& item)
{
    return textOf(item, "caller", "?") + " → " + textOf(item, "tool", "?") + "  [" + textOf(item, "outcome", "?") + "]";
}

// The number with one digit after the point, as "%.1f" in the C locale whatever the process's locale.
std::string oneDecimal(double number)
{
    // A sign, 309 digits, the point and one decimal make 312 characters, so the buffer holds any
    // double and to_chars cannot run out of room.
    char buffer[400]; // the longest double in fixed notation has 309 integral
                      // digits
    const auto written = std::to_chars(std::begin(buffer), std::end(buffer), number, std::chars_format::fixed, 1);
    // to_chars writes no terminating zero, so the text's end is taken from written.ptr; 12.34
    // gives "12.3".
    return std::string(buffer, written.ptr);
}

} // namespace

std::string Tools::listLine(const JSONValue& tool)
{
    return textOf(tool, "qualified", "?") + "  —  " + textOf(tool, "description", "");
}

std::string Tools::auditLine(const JSONValue& entry)
{
    return callerToolOutcome(entry) + " origin=" + textOf(entry, "origin", "?") + " "
        + textOf(entry, "correlationId", "");
}

std::string Tools::traceLine(const JSONValue& span)
{
    const JSONValue* duration = span.find("durationMs");
    // A missing duration and one that is not a number are treated alike, while a duration of 0 is
    // present and prints as "0.0ms".
    const std::optional<double> milliseconds = duration ? duration->numberValue() : std::nullopt;
    return callerToolOutcome(span) + "  " + (milliseconds ? oneDecimal(*milliseconds) + "ms" : std::string());
}

void Tools::ToolsList::declare(CLI::App& command) { rootOptions.declare(command); }

BusRequest Tools::ToolsList::request() const { return {listMethod, noParams(), 30s}; }

Awaitable<void> Tools::ToolsList::run() const { return runBusRequest(rootOptions, request(), eachElement(listLine)); }

void Tools::ToolsCall::declare(CLI::App& command)
{
    rootOptions.declare(command);
    command.add_option("tool", tool, "'<owner>/<tool>' o '<tool>'")->required()->type_name("");
    // capture_default_str reads the field as it stands now, so the help shows {} as the default.
    command.add_option("args", args, "Args JSON")->type_name("")->capture_default_str();
    command.add_option("--correlation", correlation, "Correlation ID para la traza")->type_name("<correlation>");
}

BusRequest Tools::ToolsCall::request() const
{
    // The arguments text goes through Config::jsonArgument when this callable runs, not when the
    // request is built. It captures this, so the command object must outlive the request.
    const auto params = [this] {
        JSONValue::Object object{{"tool", JSONValue(tool)}, {"args", Config::jsonArgument(args)}};
        // Without --correlation the key is left out, rather than sent as null or as an empty text.
        if (correlation) object["correlationId"] = JSONValue(*correlation);
        return std::optional<JSONValue>(JSONValue(std::move(object)));
    };
    return {callMethod, params, 60s};
}

Awaitable<void> Tools::ToolsCall::run() const { return runBusRequest(rootOptions, request(), printAnswerAsJSON); }

void Tools::ToolsAudit::declare(CLI::App& command)
{
    rootOptions.declare(command);
    command.add_option("--limit", limit)->type_name("<limit>");
}

BusRequest Tools::ToolsAudit::request() const
{
    // Unlike in ToolsCall, the field is read here, while the request is built, so a later change
    // of limit does not reach it.
    return {auditMethod, fixedParams({{"limit", JSONValue(static_cast<double>(limit))}}), 30s};
}

Awaitable<void> Tools::ToolsAudit::run() const { return runBusRequest(rootOptions, request(), eachElement(auditLine)); }

void Tools::ToolsTrace::declare(CLI::App& command)
{
    rootOptions.declare(command);
    command.add_option("correlation-id", correlationId, "Correlation ID")->required()->type_name("");
}

BusRequest Tools::ToolsTrace::request() const
{
    return {traceMethod, fixedParams({{"correlationId", JSONValue(correlationId)}}), 30s};
}

Awaitable<void> Tools::ToolsTrace::run() const { return runBusRequest(rootOptions, request(), eachElement(traceLine)); }

} // namespace mirvalo::mirvaloctl
