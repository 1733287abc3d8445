/*
 * Turns a request into a call of ServiceUpdater::update, either at once or later. The immediate
 * path checks the params, offers the governor's gate a copy of the update and runs the updater
 * only when the gate gives no deferral. The later path starts from a stored PendingUpdate, so it
 * checks no params and has no reply to send. The errors of the first path become JSON-RPC errors,
 * those of the second end in the log.
 */
#include "mirvalo_agentd/updates/ServiceUpdateCommand.h"

#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloRuntime/CancelledError.h"
#include "mirvalo_agentd/updates/ServiceUpdater.h"

namespace mirvalo::ServiceUpdateCommand {

namespace {

const std::string* textMember(const JSONValue& params, std::string_view key)
{
    const JSONValue* member = params.find(key);
    return member ? member->stringValue() : nullptr;
}

bool isTrue(const JSONValue& params, std::string_view key)
{
    const JSONValue* member = params.find(key);
    return member && member->boolValue() == true;
}

std::optional<std::string> optionalText(const JSONValue& params, std::string_view key)
{
    const std::string* text = textMember(params, key);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

} // namespace

Awaitable<JSONValue> handle(JSONValue params, bool dualControlApproved, std::shared_ptr<UpdateGovernor> governor,
                            std::shared_ptr<const ServiceUpdater> updater)
{
    // The objectValue() test comes before the lookups, so once both pointers are set, params is
    // known to be an object and the later lookups rely on that.
    const std::string* url = params.objectValue() ? textMember(params, "url") : nullptr;
    const std::string* sha256 = params.objectValue() ? textMember(params, "sha256") : nullptr;
    if (!url || !sha256) {
        throw JSONRPCError(-32602, "service.update exige {url, sha256, id?, allowDowngrade?}");
    }
    // Only the Boolean true counts.
    const bool allowDowngrade = isTrue(params, "allowDowngrade");
    // Checked before the gate, so an unapproved downgrade is refused at once and never reaches the
    // governor as an update to defer.
    if (allowDowngrade && !dualControlApproved) {
        throw JSONRPCError(-32001, "allowDowngrade exige dual control aprobado");
    }
    UpdateGovernor::PendingUpdate pending{UpdateGovernor::PendingUpdate::Kind::service, *url, *sha256,
        optionalText(params, "id"), allowDowngrade};
    try {
        std::optional<std::string> channel = optionalText(params, "channel");
        const bool force = isTrue(params, "force");
        UpdateGovernor::PendingUpdate gated = pending;
        // The gate takes its argument by move, which is why it gets the copy: `pending` must stay
        // whole for the update below.
        if (auto deferred = co_await governor->gate(std::move(gated), std::move(channel), force)) {
            co_return std::move(*deferred);
        }
        std::string artifact = pending.url;
        std::string digest = pending.sha256;
        std::optional<std::string> expectedId = pending.expectedId;
        co_return co_await updater->update(std::move(artifact), std::move(digest), std::move(expectedId), allowDowngrade);
    } catch (const UpdateGovernor::PolicyError& error) {
        throw error.rpcError();
    } catch (const ServiceUpdater::UpdateError& error) {
        throw JSONRPCError(-32602, error.description());
    }
}

Awaitable<void> applyDeferred(UpdateGovernor::PendingUpdate update, std::shared_ptr<const ServiceUpdater> updater,
                              Logger logger)
{
    try {
        co_await updater->update(std::move(update.url), std::move(update.sha256), std::move(update.expectedId),
            update.allowDowngrade);
    } catch (const std::exception& error) {
        // A cancellation is no failed update: it passes on so that the calling task ends as
        // cancelled.
        if (isCancellation(std::current_exception())) throw;
        logger.error(std::string("update diferido falló al aplicarse: ") + error.what());
    }
}

} // namespace mirvalo::ServiceUpdateCommand
