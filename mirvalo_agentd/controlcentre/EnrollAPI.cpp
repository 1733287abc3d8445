/*
 * Turns a bus call into one enrolment: the parameters are checked first, then DeviceEnrollment
 * does the work and its state becomes the reply. A failure leaves as a JSON-RPC error, except a
 * cancellation, which passes through unchanged. The registered handler shares ownership of the
 * enrolment object, which therefore lives at least as long as the handler.
 */
#include "mirvalo_agentd/controlcentre/EnrollAPI.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloRuntime/CancelledError.h"
#include "mirvalo_agentd/controlcentre/DeviceEnrollment.h"
#include "mirvalo_agentd/trust/LocalCaller.h"

namespace mirvalo::EnrollAPI {

namespace {

// The pointer refers into `params`, so it is good only while the caller keeps that value. Absent
// params, a missing key and a member that is no text all give null.
const std::string* textMember(const std::optional<JSONValue>& params, const char* key)
{
    if (!params) return nullptr;
    const JSONValue* member = params->find(key);
    return member ? member->stringValue() : nullptr;
}

// Both arguments are taken by value: the coroutine keeps them alive while it is suspended, and
// with them the texts that `token` and `url` point to.
Awaitable<JSONValue> enroll(std::shared_ptr<DeviceEnrollment> enrollment, std::optional<JSONValue> params)
{
    const std::string* token = textMember(params, "token");
    const std::string* url = textMember(params, "url");
    if (!token || !url) throw JSONRPCError(RPCErrorCode::invalidParams, "ctl.enroll exige {token, url}");
    std::optional<std::string> key;
    if (const std::string* given = textMember(params, "ccPublicKey")) key = *given;

    std::exception_ptr failure;
    try {
        const DeviceEnrollment::EnrollmentState state =
            co_await enrollment->enroll(*token, *url, std::move(key), std::nullopt);
        co_return JSONValue(JSONValue::Object{{"deviceId", JSONValue(state.deviceId)},
            {"sessionId", JSONValue(state.sessionId)}, {"primary", JSONValue(state.primary)}});
    } catch (...) {
        failure = std::current_exception();
    }
    // A call cancelled with its connection is answered by the bus itself.
    if (isCancellation(failure)) std::rethrow_exception(failure);
    throw JSONRPCError(RPCErrorCode::internalError, "enrolamiento falló: " + failureText(failure));
}

} // namespace

void registerMethod(BusServer& bus, std::shared_ptr<DeviceEnrollment> enrollment)
{
    LocalCaller::registerMethod(bus, std::string(BusMethod::Ctl::enroll),
        [enrollment](const BusServer::CallerContext&, std::optional<JSONValue> params) {
            return enroll(enrollment, std::move(params));
        });
}

} // namespace mirvalo::EnrollAPI
