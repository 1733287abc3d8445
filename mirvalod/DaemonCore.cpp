/*
 * Answers the daemon's requests: handleEncoded parses the bytes, handle checks and runs the
 * operation, and encode turns the response back into text. The constructor fills the catalog of
 * operations, which the const methods afterwards only read. A request passes refusal before its
 * operation runs, and both a refusal and a finished run are written to the audit store before the
 * response is returned. Failures of an operation become error responses and do not escape as
 * exceptions; an empty string stands for an answer that could not be formed.
 */
#include "mirvalod/DaemonCore.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include "MirvaloBus/FailureText.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloRuntime/UUID.h"
#include "mirvalod/FsReadProtectedPathOp.h"
#include "mirvalod/GrantsSyncOp.h"
#include "mirvalod/InfoOp.h"
#include "mirvalod/PlatformApplyUpdateOp.h"
#include "mirvalod/PlatformOperationLock.h"
#include "mirvalod/PlatformUninstallMachineOp.h"

namespace mirvalo {

namespace {

const char* const origin = "xpc";

// Three operations are present in every default catalog; the two that need the platform's root
// join only when one is given.
DaemonCore::Ops defaultOps(const std::shared_ptr<GrantsStore>& grants,
                           const std::optional<std::filesystem::path>& rootURL)
{
    DaemonCore::Ops ops{std::make_shared<InfoOp>(), std::make_shared<GrantsSyncOp>(grants),
                        std::make_shared<FsReadProtectedPathOp>()};
    if (!rootURL) return ops;
    // The operations that change the installed platform share one lock.
    auto lock = std::make_shared<const PlatformOperationLock>(EventLoop::shared().executor());
    const auto installedApp = PlatformUninstallMachineOp::derivedInstalledApp();
    // The lock is copied here and moved on the next line, so this order must stay: a move first
    // would leave this operation without the shared lock.
    ops.push_back(std::make_shared<PlatformApplyUpdateOp>(*rootURL, installedApp, lock, ::geteuid() == 0));
    ops.push_back(std::make_shared<PlatformUninstallMachineOp>(installedApp, *rootURL, std::move(lock)));
    return ops;
}

// The text a failure is answered with: the bus's text of a failure (an operation's own
// refusal by its description), but a Spanish one when memory ran out.
std::string failureTextOf(const std::exception_ptr& failure)
{
    // Rethrowing is the way to learn the type behind an exception_ptr. bad_alloc has to be caught
    // first, since the catch-all would take it too.
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return "memoria insuficiente";
    } catch (...) {
        return failureText(failure);
    }
}

// Joins who connected with the service the request names, such as "X svc:mail" for the label X and
// the service mail. It is built before the checks, so refusals are audited under the same label.
std::string callerLabel(const DaemonPeerVerdict& peer, const std::optional<std::string>& serviceId)
{
    std::string label = peer.label();
    if (serviceId) label += " svc:" + *serviceId;
    return label;
}

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    // The steady clock is used because a change of the system time would distort a duration.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Keeps the answer short however many violations there are. With a limit of 5 and 8 violations, it
// lists five texts and then "… y 3 más".
DaemonWireError invalidArgs(const std::vector<SchemaViolation>& violations)
{
    std::vector<std::string> texts;
    const std::size_t shown = std::min(violations.size(), DaemonCore::maxReportedViolations);
    texts.reserve(shown + 1);
    for (std::size_t i = 0; i < shown; ++i) texts.push_back(violations[i].description());
    if (violations.size() > shown) texts.push_back("… y " + std::to_string(violations.size() - shown) + " más");
    return DaemonWireError::invalidArgs(texts);
}

std::string encode(const DaemonResponse& response)
{
    try {
        return MirvaloJSON::encode(response.toJSON());
    } catch (const std::exception&) {
        // A result holding a number JSON cannot carry; the serving layer sends the empty bytes.
        return {};
    }
}

} // namespace

DaemonCore::DaemonCore(std::optional<Ops> ops, std::shared_ptr<AuditStore> audit, std::shared_ptr<GrantsStore> grants,
                       const std::optional<std::filesystem::path>& rootURL)
    : audit_(std::move(audit)), grants_(std::move(grants))
{
    // Uses grants_, because the parameter grants was already moved from. The conditional yields a
    // temporary list, which lives as long as the loop, so its elements can be moved into ops_.
    for (std::shared_ptr<const DaemonOp>& op : ops ? *ops : defaultOps(grants_, rootURL)) {
        if (!op) throw std::logic_error("DaemonCore: operación nula en el catálogo");
        const std::string name = op->name();
        // emplace keeps the first entry when a name repeats and reports it through second, so a
        // duplicate stops construction instead of being dropped silently.
        if (!ops_.emplace(name, std::move(op)).second)
            throw std::logic_error("DaemonCore: operación repetida en el catálogo: " + name);
    }
    catalog_.reserve(ops_.size());
    for (const auto& entry : ops_) catalog_.push_back(entry.first);
}

// The order of the checks is deliberate in effect: a rejected peer learns nothing about the
// catalog, and arguments are validated only once the grant holds. op is set as soon as the name is
// found and points into ops_, so it stays valid while this object lives.
std::optional<DaemonWireError> DaemonCore::refusal(DaemonRequest& request, const DaemonPeerVerdict& peer,
                                                   const DaemonOp*& op) const
{
    if (peer.kind() == DaemonPeerVerdict::Kind::rejected) return DaemonWireError::unauthorizedClient(peer.detail());
    const auto found = ops_.find(request.op);
    if (found == ops_.end()) return DaemonWireError::unknownOp(request.op);
    op = found->second.get();
    if (op->requiresGrant()) {
        // A request without a service can hold no grant and is refused without asking the store.
        if (!request.serviceId || !grants_->isGranted(op->name(), *request.serviceId))
            return DaemonWireError::notGranted(op->name(), request.serviceId);
    }
    // The arguments are lent to the validation as a value and taken back, never copied.
    JSONValue args(std::move(request.args));
    const std::vector<SchemaViolation> violations = op->argsSchema().validate(args, "$");
    // Must come before the return below, so that the request has its arguments back whatever the
    // validation found.
    request.args = std::move(*args.objectValue());
    if (!violations.empty()) return invalidArgs(violations);
    return std::nullopt;
}

Awaitable<void> DaemonCore::audit(std::string caller, std::string tool, std::string outcome, double durationMs,
                                  std::string correlationId) const
{
    // The write runs on another thread while this coroutine is suspended, so it owns its texts and
    // its own share of the store.
    auto write = [audit = audit_, caller = std::move(caller), tool = std::move(tool), outcome = std::move(outcome),
                  durationMs, correlationId = std::move(correlationId)] {
        audit->record(caller, tool, origin, outcome, durationMs, correlationId);
    };
    // Awaited, so the caller answers only after the record was attempted.
    co_await runBlocking(std::move(write));
}

Awaitable<DaemonResponse> DaemonCore::handle(DaemonRequest request, DaemonPeerVerdict peer) const
{
    const auto start = std::chrono::steady_clock::now();
    // From here a cancellation no longer makes each co_await throw, so an operation that has run
    // still gets its audit record.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    std::string caller = callerLabel(peer, request.serviceId);
    // A request without an id gets a fresh one, so its record can still be identified.
    std::string correlationId = request.correlationId ? *request.correlationId : uuidString();

    const DaemonOp* op = nullptr;
    if (std::optional<DaemonWireError> refused = refusal(request, peer, op)) {
        co_await audit(std::move(caller), request.op, "denied", millisecondsSince(start), std::move(correlationId));
        co_return DaemonResponse::failure(std::move(*refused));
    }

    // The peer is moved away here, after the label and the checks have read it.
    DaemonOpContext context{catalog_, std::move(peer)};
    std::optional<JSONValue> result;
    std::string failure;
    // The failure is only stored as text here, because co_await is not allowed inside a catch
    // block and the audit below has to be awaited.
    try {
        result.emplace(co_await op->execute(std::move(request.args), std::move(context)));
    } catch (...) {
        failure = failureTextOf(std::current_exception());
    }
    // The outcome follows from whether a result exists. The duration is taken before the write
    // starts, so it covers the operation but not the audit.
    co_await audit(std::move(caller), request.op, result ? "ok" : "error", millisecondsSince(start),
                   std::move(correlationId));
    if (!result) co_return DaemonResponse::failure(DaemonWireError::opFailed(op->name(), failure));
    co_return DaemonResponse::success(std::move(*result));
}

Awaitable<std::string> DaemonCore::handleEncoded(std::string bytes, DaemonPeerVerdict peer) const
{
    std::optional<DaemonRequest> request;
    std::string unreadable;
    try {
        // Bytes that cannot be decoded never reach handle: they are answered with a malformed
        // request error and leave no audit record.
        request.emplace(DaemonRequest::decode(MirvaloJSON::parse(bytes)));
    } catch (...) {
        unreadable = "request ilegible: " + failureTextOf(std::current_exception());
    }
    bytes = {};
    if (!request) co_return encode(DaemonResponse::failure(DaemonWireError::malformedRequest(std::move(unreadable))));
    try {
        co_return encode(co_await handle(std::move(*request), std::move(peer)));
    } catch (...) {
        // handle answers every failure itself; what is left is the memory running out while
        // forming the answer, and the serving layer still sends one.
        co_return std::string();
    }
}

} // namespace mirvalo
