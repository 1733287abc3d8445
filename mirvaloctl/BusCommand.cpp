/*
 * Sequences a command's single bus request, with the params source and the printer passed in as
 * plain functions. The caller picks both, so the sequence itself knows nothing of what a command
 * sends or shows.
 */
#include "mirvaloctl/BusCommand.h"

#include "MirvaloBus/BusClient.h"
#include "mirvaloctl/Config.h"
#include "mirvaloctl/Output.h"

namespace mirvalo::mirvaloctl {

Awaitable<void> runBusRequest(
    const RootOptions& rootOptions, BusRequest request, std::function<void(const JSONValue&)> print)
{
    auto client = co_await rootOptions.connect();
    const JSONValue answer = co_await client->request(std::string(request.method), request.params(), request.timeout);
    print(answer);
    co_await client->close();
}

std::function<std::optional<JSONValue>()> noParams()
{
    return [] { return std::optional<JSONValue>(); };
}

std::function<std::optional<JSONValue>()> fixedParams(JSONValue::Object params)
{
    // Copies the captured object on every call instead of moving it out, so calling the function
    // again gives the same params.
    return [params = std::move(params)] { return std::optional<JSONValue>(JSONValue(params)); };
}

std::function<void(const JSONValue&)> eachElement(std::function<std::string(const JSONValue&)> line)
{
    return [line = std::move(line)](const JSONValue& answer) {
        for (const JSONValue& element : elementsOf(answer)) printLine(line(element));
    };
}

void printAnswerAsJSON(const JSONValue& answer) { Config::printJSON(answer); }

} // namespace mirvalo::mirvaloctl
