/*
 * Turns the parsed arguments of the configuration commands into bus requests and prints the
 * answers as JSON. Each command's request() picks the method, params and timeout, and its run()
 * hands that to runBusRequest. The declare() calls must come first, since they bind the fields
 * that the requests read.
 */
#include "mirvaloctl/Config.h"

#include <chrono>
#include <iostream>

#include <CLI/CLI.hpp>

#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "mirvaloctl/BusCommand.h"

namespace mirvalo::mirvaloctl {

namespace {

using namespace std::chrono_literals;

JSONValue::Object subjectParams(const std::string& subject) { return {{"subject", JSONValue(subject)}}; }

} // namespace

void Config::printJSON(const JSONValue& value) { printJSON(value, std::cout); }

void Config::printJSON(const JSONValue& value, std::ostream& out)
{
    // Encodes the whole text before touching the stream, so an encoding failure cannot leave half
    // a document in the output.
    const std::string text = MirvaloJSON::encodeIndented(value);
    out << text << '\n';
}

JSONValue Config::jsonArgument(std::string_view text) { return MirvaloJSON::decode(text); }

void Config::SubjectArguments::declare(CLI::App& command)
{
    rootOptions.declare(command);
    command.add_option("subject", subject, "serviceId o 'platform'")->required()->type_name("");
}

void Config::PatchArguments::declare(CLI::App& command)
{
    // The base declares `subject` first because positionals are filled in declaration order:
    // `<subject> <patch>`.
    SubjectArguments::declare(command);
    command.add_option("patch", patch, "Parche JSON (RFC 7386)")->required()->type_name("");
}

std::function<std::optional<JSONValue>()> Config::PatchArguments::params() const
{
    // Captures `this`, not copies of the strings, so the arguments object must still be alive when
    // the request calls this function.
    return [this] {
        return std::optional<JSONValue>(
            JSONValue(JSONValue::Object{{"subject", JSONValue(subject)}, {"patch", jsonArgument(patch)}}));
    };
}

BusRequest Config::Get::request() const { return {BusMethod::configGet, fixedParams(subjectParams(subject)), 30s}; }

// Returns the awaitable without awaiting it here; rootOptions goes by reference, so this object
// must outlive the operation.
Awaitable<void> Config::Get::run() const { return runBusRequest(rootOptions, request(), printAnswerAsJSON); }

BusRequest Config::Patch::request() const { return {BusMethod::configPatch, params(), 60s}; }

Awaitable<void> Config::Patch::run() const { return runBusRequest(rootOptions, request(), printAnswerAsJSON); }

BusRequest Config::Validate::request() const { return {BusMethod::configValidate, params(), 30s}; }

Awaitable<void> Config::Validate::run() const { return runBusRequest(rootOptions, request(), printAnswerAsJSON); }

void Config::Effective::declare(CLI::App& command)
{
    SubjectArguments::declare(command);
    command.add_flag("--provenance", provenance, "Incluir capa de origen por valor");
}

BusRequest Config::Effective::request() const
{
    return {provenance ? BusMethod::configEffective : BusMethod::configGet, fixedParams(subjectParams(subject)), 30s};
}

Awaitable<void> Config::Effective::run() const { return runBusRequest(rootOptions, request(), printAnswerAsJSON); }

} // namespace mirvalo::mirvaloctl
