// A scriptable daemon for the tests: listens on the socket path given as its first argument
// (the second, when given, is how many connections one user may hold open), prints "listo"
// once it accepts clients, and answers each request by its operation:
//   echo        ok, {"pid", "uid"} of the sender as the kernel told them, and the args
//   count       ok, {"requests": how many requests arrived so far, this one included}
//   hold        no answer until a "release" comes
//   release     answers itself, then the held request
//   notGranted  ok false with a notGranted error
//   noPayload   a reply without the "response" data
//   notJSON     "response" data that is not JSON
//   silent      never answers
//   exit        ends the process at once, the request unanswered
// The listener runs each request as a task of its own, as the daemon does.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "MirvaloPlatform/XPCListener.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloXPC/DaemonRequest.h"
#include "MirvaloXPC/DaemonResponse.h"
#include "MirvaloXPC/DaemonWire.h"

using namespace mirvalo;

namespace {

std::atomic<int> requests = 0;
std::mutex heldMutex;
std::condition_variable heldChanged;
std::optional<XPCMessage> held;

void answer(const XPCMessage& message, const std::optional<std::string>& payload)
{
    XPCReply reply = *message.createReply();
    if (payload) reply.dictionary.setData(DaemonWire::responseKey, *payload);
    message.remoteConnection()->send(reply);
}

void answer(const XPCMessage& message, const DaemonResponse& response)
{
    answer(message, MirvaloJSON::encode(response.toJSON()));
}

void serve(XPCMessage message)
{
    const std::string* bytes = message.dictionary().data(DaemonWire::requestKey);
    std::optional<DaemonRequest> request;
    try {
        request = DaemonRequest::decode(MirvaloJSON::parse(bytes ? *bytes : std::string()));
    } catch (const Error& error) {
        answer(message, DaemonResponse::failure(DaemonWireError::malformedRequest(error.description())));
        return;
    }
    const std::string& op = request->op;
    if (op == "echo") {
        JSONValue::Object result{{"uid", static_cast<double>(message.sender().uid())}, {"args", JSONValue(request->args)}};
        if (message.sender().pid()) result.emplace("pid", static_cast<double>(*message.sender().pid()));
        answer(message, DaemonResponse::success(JSONValue(std::move(result))));
    } else if (op == "count") {
        answer(message, DaemonResponse::success(JSONValue(JSONValue::Object{{"requests", requests.load()}})));
    } else if (op == "hold") {
        std::lock_guard lock(heldMutex);
        held = std::move(message);
        heldChanged.notify_all();
    } else if (op == "release") {
        std::unique_lock lock(heldMutex);
        if (!heldChanged.wait_for(lock, std::chrono::seconds(60), [] { return held.has_value(); })) return;
        answer(message, DaemonResponse::success("release"));
        answer(*held, DaemonResponse::success("hold"));
        held.reset();
    } else if (op == "notGranted") {
        answer(message, DaemonResponse::failure(DaemonWireError::notGranted("fs.readProtectedPath", std::nullopt)));
    } else if (op == "noPayload") {
        answer(message, std::nullopt);
    } else if (op == "notJSON") {
        answer(message, std::string("esto no es JSON"));
    } else if (op == "silent") {
    } else if (op == "exit") {
        ::_exit(0);
    } else {
        answer(message, DaemonResponse::failure(DaemonWireError::unknownOp(op)));
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "uso: mirvalo-xpc-test-daemon <socket> [conexiones por usuario]\n");
        return 64;
    }
    XPCListener::Configuration configuration;
    if (argc == 3) configuration.maxConnectionsPerUser = std::stoul(argv[2]);
    XPCListener listener(
        argv[1],
        [](const auto&) {
            return [](XPCMessage message) {
                if (!message.expectsReply()) return;
                ++requests;
                serve(std::move(message));
            };
        },
        configuration);
    try {
        listener.start();
    } catch (const Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("listo\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
