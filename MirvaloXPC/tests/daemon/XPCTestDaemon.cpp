// A scriptable daemon for the tests: listens on the socket path given as its first argument
// (the second, when given, is how many connections one user may hold open), prints "listo"
// once it accepts clients, and answers each request by its operation:
//   echo        ok, {"pid", "uid"} of the sender as the kernel told them, and the args
//   count       ok, {"requests": how many requests arrived so far, this one included}
//   hold        no answer until a "release" comes
//   release     answers itself, then the held request
//   notGranted  ok false with a notGranted error
//   unauthorizedClient, invalidArgs, opFailed
//               ok false with an error of that code
//   okWithoutResult     ok, no result
//   failedWithoutError  ok false, no error
//   noPayload   a reply without the "response" data
//   notJSON     "response" data that is not JSON
//   silent      never answers
//   exit        ends the process at once, the request unanswered
//   daemon.grants.sync
//               as the file "<socket>.sync" says, read at every request: "accept" (also when there is no
//               such file) ok with {"services": the number of members of args.grants}, "refuse" ok false
//               with an opFailed error, "refuseBare" ok false without an error, "silent" no answer
//   daemon.info as the file "<socket>.info" says, read at every request: "ok" (also when there is no such
//               file) ok with {"pid", "uid"} of the daemon and "ops": the names above, "refused" ok false with an
//               unauthorizedClient error, "silent" no answer
// any other op is answered with an unknownOp error. Every request is appended to "<socket>.requests" as one
// JSON line {"connection": the number of its connection, from 1, "request": the request as it came (a
// string when it is no JSON), "answer": for a grants sync, the word of the sync file}.
// The listener runs each request as a task of its own, as the daemon does.

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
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
std::atomic<int> connections = 0;
std::string socketPath;
std::mutex logMutex;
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

// The word of the file "<socket><suffix>", without surrounding blanks; `absent` without the file.
std::string modeFile(const char* suffix, const char* absent)
{
    std::ifstream file(socketPath + suffix);
    std::string word;
    if (!(file >> word)) return absent;
    return word;
}

std::string syncMode()
{
    return modeFile(".sync", "accept");
}

void answerInfo(const XPCMessage& message, const std::string& mode)
{
    if (mode == "silent") return;
    if (mode == "refused") {
        answer(message, DaemonResponse::failure(DaemonWireError::unauthorizedClient("firma de código rechazada")));
        return;
    }
    JSONValue::Array ops;
    for (const char* op : {"daemon.info", "daemon.grants.sync", "echo", "count"}) ops.emplace_back(op);
    answer(message, DaemonResponse::success(JSONValue(JSONValue::Object{{"pid", static_cast<double>(::getpid())},
        {"uid", static_cast<double>(::getuid())}, {"ops", std::move(ops)}})));
}

void record(int connection, const std::string& bytes, const std::optional<std::string>& answer)
{
    JSONValue request;
    try {
        request = MirvaloJSON::decode(bytes);
    } catch (const Error&) {
        request = JSONValue(bytes);
    }
    JSONValue::Object line{{"connection", connection}, {"request", std::move(request)}};
    if (answer) line.emplace("answer", *answer);
    std::lock_guard lock(logMutex);
    std::ofstream log(socketPath + ".requests", std::ios::app);
    log << MirvaloJSON::encode(JSONValue(std::move(line))) << '\n';
}

void syncGrants(const XPCMessage& message, const DaemonRequest& request, const std::string& mode)
{
    const JSONValue::Object* grants = nullptr;
    if (auto found = request.args.find("grants"); found != request.args.end()) grants = found->second.objectValue();
    if (mode == "silent") return;
    if (mode == "refuse") {
        const auto refusal = DaemonWireError::opFailed(request.op, "daemon/grants.json no se pudo guardar");
        answer(message, DaemonResponse::failure(refusal));
    } else if (mode == "refuseBare") {
        answer(message, DaemonResponse{});
    } else {
        const double services = grants ? static_cast<double>(grants->size()) : 0;
        answer(message, DaemonResponse::success(JSONValue(JSONValue::Object{{"services", services}})));
    }
}

void serve(XPCMessage message, int connection)
{
    const std::string* bytes = message.dictionary().data(DaemonWire::requestKey);
    std::optional<DaemonRequest> request;
    try {
        request = DaemonRequest::decode(MirvaloJSON::parse(bytes ? *bytes : std::string()));
    } catch (const Error& error) {
        record(connection, bytes ? *bytes : std::string(), std::nullopt);
        answer(message, DaemonResponse::failure(DaemonWireError::malformedRequest(error.description())));
        return;
    }
    const std::string& op = request->op;
    const bool sync = op == "daemon.grants.sync";
    const std::string mode = sync ? syncMode() : std::string();
    record(connection, *bytes, sync ? std::optional(mode) : std::nullopt);
    if (sync) {
        syncGrants(message, *request, mode);
    } else if (op == "daemon.info") {
        answerInfo(message, modeFile(".info", "ok"));
    } else if (op == "echo") {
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
    } else if (op == "unauthorizedClient") {
        answer(message, DaemonResponse::failure(DaemonWireError::unauthorizedClient("firma de código rechazada")));
    } else if (op == "invalidArgs") {
        const auto refusal = DaemonWireError::invalidArgs({"$.path: requerido", "$.extra: no permitido"});
        answer(message, DaemonResponse::failure(refusal));
    } else if (op == "opFailed") {
        answer(message, DaemonResponse::failure(DaemonWireError::opFailed(op, "disco lleno")));
    } else if (op == "okWithoutResult") {
        DaemonResponse response;
        response.ok = true;
        answer(message, response);
    } else if (op == "failedWithoutError") {
        answer(message, DaemonResponse{});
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
    socketPath = argv[1];
    XPCListener listener(
        argv[1],
        [](const auto&) {
            return [connection = ++connections](XPCMessage message) {
                if (!message.expectsReply()) return;
                ++requests;
                serve(std::move(message), connection);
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
