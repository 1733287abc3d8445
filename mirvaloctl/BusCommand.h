#pragma once

// The life of a bus command that sends one request: connect, build the params, send, print, close.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Executor.h"
#include "mirvaloctl/RootOptions.h"

namespace mirvalo::mirvaloctl {

// One request of a command. `params` runs only once the connection stands, so a JSON argument that does not decode
// fails after connecting and before anything is sent; it gives none for a request without params.
struct BusRequest {
    std::string_view method;
    std::function<std::optional<JSONValue>()> params;
    std::chrono::steady_clock::duration timeout;
};

// Connects through `rootOptions` (which must outlive the operation), sends `request`, hands the answer to `print` and
// closes, waiting for the close. A failure on the way leaves the connection as it is: the process ends with it.
Awaitable<void> runBusRequest(
    const RootOptions& rootOptions, BusRequest request, std::function<void(const JSONValue&)> print);

// Params that are none, and params that are a fixed object.
std::function<std::optional<JSONValue>()> noParams();
std::function<std::optional<JSONValue>()> fixedParams(JSONValue::Object params);

// A printer of a list answer: one line per element, `line` of it, in the order received; nothing for an answer that is
// not a list.
std::function<void(const JSONValue&)> eachElement(std::function<std::string(const JSONValue&)> line);

// The printer of an answer shown whole: Config::printJSON.
void printAnswerAsJSON(const JSONValue& answer);

} // namespace mirvalo::mirvaloctl
