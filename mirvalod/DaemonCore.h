#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirvaloRuntime/Executor.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloXPC/DaemonRequest.h"
#include "MirvaloXPC/DaemonResponse.h"
#include "mirvalod/DaemonOp.h"
#include "mirvalod/DaemonPeerVerdict.h"
#include "mirvalod/GrantsStore.h"

namespace mirvalo {

// The daemon's closed catalogue of operations and the one road every request takes through
// it. For each request, in this order: a rejected caller is refused ("unauthorizedClient"), an
// operation outside the catalogue too ("unknownOp"), then one that needs a grant the request's
// service does not hold ("notGranted"), then arguments outside the operation's schema
// ("invalidArgs"); otherwise the operation runs, and its failure, whatever it is, is answered
// "opFailed" with its text. Every decided request leaves exactly one row in the audit chain,
// written before the answer is formed.
//
// Immutable once built and free of locks: any number of requests run at once, each as its own
// task, and a slow operation delays no other.
class DaemonCore {
public:
    static constexpr std::string_view daemonVersion = "0.1.0";

    // Answers with more findings than this list only the first ones and how many more there
    // were, so that a request packed with stray members cannot make its answer balloon.
    static constexpr std::size_t maxReportedViolations = 64;

    using Ops = std::vector<std::shared_ptr<const DaemonOp>>;

    // Without `ops` the daemon's own catalogue: "daemon.info", "daemon.grants.sync" on `grants`
    // and "fs.readProtectedPath", and with `rootURL` "platform.applyUpdate" and
    // "platform.uninstallMachine" on the installation the process derives, under one lock. Two operations of one name are a programming error:
    // std::logic_error. `rootURL`, the daemon's root, is only handed to the operations that work
    // under it; it is not kept.
    DaemonCore(std::optional<Ops> ops, std::shared_ptr<AuditStore> audit, std::shared_ptr<GrantsStore> grants,
               const std::optional<std::filesystem::path>& rootURL = std::nullopt);

    // The operation names, in ascending byte order.
    const std::vector<std::string>& catalog() const noexcept { return catalog_; }

    // The answer to one request from a caller the gate judged so. Never fails. The task that
    // awaits it runs it to its end: a cancellation reaches the operation, which then fails,
    // but the row and the answer are still made.
    Awaitable<DaemonResponse> handle(DaemonRequest request, DaemonPeerVerdict peer) const;

    // The same over the wire's bytes: a request that does not decode (empty bytes included) is
    // answered "malformedRequest" and leaves no row. An answer that cannot be encoded becomes
    // empty bytes. Never fails.
    Awaitable<std::string> handleEncoded(std::string bytes, DaemonPeerVerdict peer) const;

private:
    // The refusal of the checks before the run, or nothing when `op` may run. Lends the
    // request's arguments to the validation and gives them back.
    std::optional<DaemonWireError> refusal(DaemonRequest& request, const DaemonPeerVerdict& peer,
                                           const DaemonOp*& op) const;
    Awaitable<void> audit(std::string caller, std::string tool, std::string outcome, double durationMs,
                          std::string correlationId) const;

    std::map<std::string, std::shared_ptr<const DaemonOp>, std::less<>> ops_;
    std::vector<std::string> catalog_;
    std::shared_ptr<AuditStore> audit_;
    std::shared_ptr<GrantsStore> grants_;
};

} // namespace mirvalo
