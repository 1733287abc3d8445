// The commands of the control centre: their checks, their acknowledgements, the forwarding to services and
// what the platform itself runs.

#include "mirvalo_agentd/controlcentre/CCLink.h"

#include "MirvaloBus/FailureText.h"
#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/WireMessage.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloStore/CCLinkStore.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "mirvalo_agentd/configuration/ConfigAPI.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/supervision/Supervisor.h"
#include "mirvalo_agentd/tools/ToolBroker.h"

#include <algorithm>

namespace mirvalo {

namespace {

// A command with this target is run by the agent itself; execute passes any other target to the
// bus as the id of a service.
constexpr std::string_view platformTarget = "platform";

bool contains(const auto& methods, std::string_view method)
{
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

// A member of the params; missing params or params that are no object have none.
const JSONValue* member(const std::optional<JSONValue>& params, std::string_view key)
{
    return params ? params->find(key) : nullptr;
}

// Null for a missing member and equally for one that is not a string, so callers refuse both cases
// alike. The pointer reaches into the params and holds only while they live.
const std::string* stringMember(const std::optional<JSONValue>& params, std::string_view key)
{
    const JSONValue* found = member(params, key);
    return found ? found->stringValue() : nullptr;
}

JSONRPCError invalidParams(std::string message)
{
    return JSONRPCError(RPCErrorCode::invalidParams, std::move(message));
}

// A refusal as data: it carries an error and neither a result nor an epoch, and takes the same way
// back to handleCommand as a success.
CCAck nack(std::string cmdId, JSONRPCError error)
{
    return CCAck{.cmdId = std::move(cmdId), .status = CCAck::Status::nacked, .result = std::nullopt,
        .error = std::move(error), .configEpoch = std::nullopt};
}

JSONValue object(std::string_view key, JSONValue value)
{
    return JSONValue(JSONValue::Object{{std::string(key), std::move(value)}});
}

// A part of the link that a command acts on; a link built without it refuses the command.
template <class Part>
const std::shared_ptr<Part>& required(const std::shared_ptr<Part>& part)
{
    // Thrown rather than returned, so that checkedOutcome turns it into a nacked acknowledgement.
    if (!part) throw JSONRPCError(RPCErrorCode::internalError, "componente no disponible en este agentd");
    return part;
}

// The supervisor is held weakly until the restart runs, so a waiting restart does not keep it
// alive; once locked it stays for both steps. The start waits for the stop and is not tried when
// the stop throws.
Awaitable<void> restartService(std::weak_ptr<Supervisor> weak, std::string id)
{
    auto supervisor = weak.lock();
    if (!supervisor) co_return;
    co_await supervisor->stopService(id);
    co_await supervisor->startService(id);
}

// The refusal of a command whose handler start-up has not set.
JSONRPCError unavailable(std::string_view method)
{
    return JSONRPCError(RPCErrorCode::methodNotFound, std::string(method) + " no disponible en este agentd");
}

} // namespace

// All three must hold: dual control is present, it is marked as required, and it names an
// approver. An approver beside required = false, or an empty approver, counts as not approved.
bool CCLink::hasApprovedDualControl(const CCCommand& command) noexcept
{
    const auto& dual = command.dualControl;
    return dual && dual->required && dual->approvedBy && !dual->approvedBy->empty();
}

// The comparison is strict: a deadline equal to now has not passed yet.
bool CCLink::deadlinePassed(Date deadline, Date now) noexcept
{
    return deadline < now;
}

// The order matters. A command id with a stored acknowledgement is answered from the store and
// goes no further; otherwise the signature, the checks and the run follow. The outcome is stored
// before it is sent, so that an answer lost on the way can be given again without a second run.
Awaitable<void> CCLink::handleCommand(CCCommand command)
{
    // Keeps the link alive over the suspensions below, whoever else lets go of it.
    auto self = shared_from_this();
    std::optional<CCAck> stored;
    try {
        // The closure owns copies of the store pointer and the id, so it refers to nothing in this
        // coroutine while the blocking pool runs it.
        auto lookUp = [store = parts_.store, id = command.cmdId] { return store->cachedAck(id); };
        stored = co_await runBlocking(lookUp);
    } catch (...) {
        // Counts as none.
    }
    if (stored) {
        co_await sendAck(std::move(*stored));
        co_return;
    }
    if (!co_await signatureHolds(command)) {
        parts_.logger.warning("comando con firma inválida", {{"cmd", command.cmdId}});
        JSONValue::Object violation{
            {"reason", JSONValue("firma de comando inválida")}, {"cmdId", JSONValue(command.cmdId)}};
        co_await doPublish("integrity.violation", JSONValue(std::move(violation)));
        // Not stored: the same command is checked afresh when it comes again.
        CCAck refusal = nack(command.cmdId, JSONRPCError(RPCErrorCode::accessDenied, "firma de comando inválida"));
        co_await sendAck(std::move(refusal));
        co_return;
    }
    // Refusals come back as acknowledgements too and are stored below like successes: a command
    // nacked for its deadline gets the same nack when its id comes again.
    const CCAck ack = co_await checkedOutcome(std::move(command));
    try {
        auto keep = [store = parts_.store, ack] { store->storeAck(ack, keptAcks); };
        co_await runBlocking(keep);
    } catch (...) {
        // The command has run; a copy sent again would run it once more.
    }
    co_await sendAck(ack);
}

// Anything that prevents the test counts as a bad signature: text that is not Base64, a payload
// that cannot be built, a public key that cannot be had. A missing key therefore refuses commands
// instead of letting them through.
Awaitable<bool> CCLink::signatureHolds(const CCCommand& command)
{
    const std::optional<std::vector<std::uint8_t>> signature = Base64::decode(command.sig);
    if (!signature) co_return false;
    std::string payload;
    std::vector<std::uint8_t> key;
    try {
        payload = command.signingPayload();
        key = co_await parts_.enrollment->ccPublicKey();
    } catch (...) {
        co_return false;
    }
    // A view of the payload's own bytes, so payload must outlive the call to verify.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    co_return Ed25519Algorithm().verify(*signature, std::span(bytes, payload.size()), key);
}

// The deadline, dual control, then the command itself.
Awaitable<CCAck> CCLink::checkedOutcome(CCCommand command)
{
    // Copied first, because command is moved into execute while its id is still needed for the
    // acknowledgement, also after a throw.
    const std::string cmdId = command.cmdId;
    // The clock is cut to whole seconds, so a command stays good through the second of its
    // deadline: with a deadline of 12:00:05 it still runs at 12:00:05.9 and is refused from
    // 12:00:06.
    if (deadlinePassed(command.deadline, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()))) {
        co_return nack(cmdId, JSONRPCError(RPCErrorCode::timeout, "deadline vencido (expired)"));
    }
    // Goes by the method's name whatever the target, so a listed method bound for a service needs
    // the approval as well.
    if (contains(highImpactMethods, command.method) && !hasApprovedDualControl(command)) {
        co_return nack(
            cmdId, JSONRPCError(RPCErrorCode::accessDenied, command.method + " exige dual control aprobado"));
    }
    std::optional<JSONRPCError> error;
    try {
        Outcome outcome = co_await execute(std::move(command));
        co_return CCAck{.cmdId = cmdId, .status = CCAck::Status::acked, .result = std::move(outcome.result),
            .error = std::nullopt, .configEpoch = outcome.configEpoch};
    } catch (const JSONRPCError& refusal) {
        // A refusal keeps its own code and message; any other exception is reported as
        // internalError with its text.
        error = refusal;
    } catch (...) {
        error = JSONRPCError(RPCErrorCode::internalError, failureText(std::current_exception()));
    }
    co_return nack(cmdId, std::move(*error));
}

// A forwarded command never carries a configuration epoch; among the platform's own methods only
// config.set gives one.
Awaitable<CCLink::Outcome> CCLink::execute(CCCommand command)
{
    if (command.target == platformTarget) {
        Outcome outcome = co_await runPlatformMethod(std::move(command));
        co_return outcome;
    }
    // Only to the connection bound as that service: an unbound client claiming its id is no such client.
    JSONValue result = co_await required(parts_.bus)->request(command.target, command.method,
        std::move(command.params), forwardTimeout, BusServer::Binding::service);
    co_return Outcome{std::move(result), std::nullopt};
}

// Refuses by throwing JSONRPCError, which checkedOutcome turns into the nack. A new method needs a
// branch here as well as its name in platformMethods.
Awaitable<CCLink::Outcome> CCLink::runPlatformMethod(CCCommand command)
{
    // References into command, which is a parameter of this coroutine and so lives through each
    // co_await below.
    const std::string& method = command.method;
    const std::optional<JSONValue>& params = command.params;
    const JSONValue ok = object("ok", JSONValue(true));

    if (method == "config.set") {
        const std::string* subject = stringMember(params, "subject");
        const JSONValue* patch = member(params, "patch");
        if (!subject || !patch) throw invalidParams("config.set exige {subject, patch}");
        Outcome outcome = co_await setConfiguration(*subject, *patch);
        co_return outcome;
    }
    if (method == "flags.set") {
        const JSONValue* flags = member(params, "flags");
        if (!flags) throw invalidParams("flags.set exige {flags}");
        // The flags are encoded here and the closure owns the text and the path, so the pool needs
        // nothing from this frame. Only a missing member is refused; its content is written as it
        // came.
        auto write = [text = MirvaloJSON::encode(*flags), file = parts_.flagsFile] { AtomicFile::write(text, file); };
        co_await runBlocking(write);
        co_return Outcome{ok, std::nullopt};
    }
    if (method == "service.start" || method == "service.stop" || method == "service.quarantine") {
        const std::string* id = stringMember(params, "id");
        if (!id) throw invalidParams("falta id");
        Supervisor& supervisor = *required(parts_.supervisor);
        if (method == "service.start") {
            co_await supervisor.startService(*id);
        } else if (method == "service.stop") {
            co_await supervisor.stopService(*id);
        } else {
            // The supervisor goes first: an id it does not know is refused before the broker is
            // touched, and only a quarantined service is removed there as an owner.
            if (!co_await supervisor.quarantine(*id)) throw invalidParams("servicio desconocido: " + *id);
            co_await required(parts_.broker)->removeOwner(*id);
            co_return Outcome{object("quarantined", JSONValue(true)), std::nullopt};
        }
        co_return Outcome{ok, std::nullopt};
    }
    if (method == "platform.disable") {
        co_await required(parts_.supervisor)->disablePlatform();
        co_return Outcome{object("disabled", JSONValue(true)), std::nullopt};
    }
    if (method == "platform.enable") {
        co_await required(parts_.supervisor)->enablePlatform();
        // Both switches answer with the same member, "disabled": true after platform.disable,
        // false after platform.enable.
        co_return Outcome{object("disabled", JSONValue(false)), std::nullopt};
    }
    if (method == "service.install") {
        if (!installHandler_) throw unavailable(method);
        // Missing params reach the handler as a default JSONValue; what they must contain is for
        // the handler to check.
        JSONValue result = co_await installHandler_(params.value_or(JSONValue()));
        co_return Outcome{std::move(result), std::nullopt};
    }
    if (method == "service.update") {
        if (!updateHandler_) throw unavailable(method);
        // The approval is handed on as a flag and not demanded at this point, so the handler
        // learns whether the update was approved.
        JSONValue result = co_await updateHandler_(params.value_or(JSONValue()), hasApprovedDualControl(command));
        co_return Outcome{std::move(result), std::nullopt};
    }
    if (method == "platform.update") {
        if (!platformUpdateHandler_) throw unavailable(method);
        JSONValue result = co_await platformUpdateHandler_(params.value_or(JSONValue()));
        co_return Outcome{std::move(result), std::nullopt};
    }
    if (method == "tool.call") {
        const std::string* tool = stringMember(params, "tool");
        if (!tool) throw invalidParams("tool.call exige {tool, args}");
        // Optional, unlike tool: without args the broker gets no arguments at all, not an empty
        // object.
        const JSONValue* args = member(params, "args");
        std::optional<JSONValue> arguments;
        if (args) arguments = *args;
        JSONValue result
            = co_await required(parts_.broker)->call("cc", "cc", *tool, std::move(arguments), command.cmdId);
        co_return Outcome{std::move(result), std::nullopt};
    }
    // Reached only by a name that is listed but has no branch above. internalError sets this
    // mismatch within the agent apart from a name that is simply unknown, which gets
    // methodNotFound.
    if (contains(platformMethods, method)) {
        throw JSONRPCError(RPCErrorCode::internalError, "método de plataforma declarado sin dispatch: " + method);
    }
    throw JSONRPCError(RPCErrorCode::methodNotFound, "método desconocido para platform: " + method);
}

// The same road as "config.patch", with the origin cc; a refusal is announced as "config.nacked" first.
Awaitable<CCLink::Outcome> CCLink::setConfiguration(std::string subject, JSONValue patch)
{
    // Weak, so that the restart closure handed to ConfigAPI does not keep the supervisor alive.
    std::weak_ptr<Supervisor> supervisor = parts_.supervisor;
    ConfigAPI::Restart restart = [supervisor](std::string id) { return restartService(supervisor, std::move(id)); };
    // Carries the refusal out of the handler, since co_await is not allowed inside a catch block
    // and the announcement must be awaited.
    std::optional<JSONRPCError> refusal;
    try {
        // The parts are asked for inside the try, so a missing one is announced as "config.nacked"
        // too. Exceptions other than JSONRPCError pass by the announcement.
        const JSONValue reply = co_await ConfigAPI::applyAndNotify(required(parts_.configManager), required(parts_.bus),
            std::move(restart), parts_.logger, subject, std::move(patch), ConfigOrigin::cc);
        // Members missing from the reply get defaults: a reply with only "epoch": 7 gives
        // restartRequired false, an empty diff and configEpoch 7; without an epoch it is 0.
        const JSONValue* epoch = reply.find("epoch");
        const JSONValue* diff = reply.find("diff");
        const JSONValue* restarted = reply.find("restartRequired");
        JSONValue::Object result{{"restartRequired", restarted ? *restarted : JSONValue(false)},
            {"diff", diff ? *diff : JSONValue(JSONValue::Object{})}};
        co_return Outcome{JSONValue(std::move(result)),
            static_cast<std::int64_t>(epoch ? epoch->numberValue().value_or(0) : 0)};
    } catch (const JSONRPCError& error) {
        refusal = error;
    }
    JSONValue::Object nacked{{"subject", JSONValue(subject)}, {"error", JSONValue(refusal->message())}};
    co_await doPublish("config.nacked", JSONValue(std::move(nacked)));
    // Thrown again after the announcement, so that checkedOutcome still nacks the command.
    throw *refusal;
}

Awaitable<void> CCLink::sendAck(CCAck ack)
{
    // A copy, so the socket lives until the send is over even if the link replaces or drops
    // socket_ meanwhile. Without a connection nothing is sent and no error is raised.
    const std::shared_ptr<Socket> socket = socket_;
    if (!socket) co_return;
    try {
        std::string text = WireMessage(std::move(ack)).encodedString();
        co_await socket->sendText(std::move(text));
    } catch (...) {
        // The control centre gets the stored acknowledgement when it sends the command again.
    }
}

} // namespace mirvalo
