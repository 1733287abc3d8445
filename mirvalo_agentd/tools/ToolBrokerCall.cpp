// One tool call: the registry steps, the invoker, the large result, the span and the audit row.

#include "mirvalo_agentd/tools/ToolBroker.h"

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/UUID.h"
#include "MirvaloStore/AuditStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvalo {

namespace {

// Trusted origins skip the access list: the local user interfaces and the control centre.
bool isTrusted(std::string_view origin)
{
    // Exact text: any other origin, the empty one included, goes through the access list.
    return origin == "local" || origin == "cc";
}

// Writes `bytes` to a new file of mode 0600. Any failure removes what was written and gives false.
bool writeNewFile(const std::filesystem::path& path, std::string_view bytes) noexcept
{
    // O_EXCL together with O_CREAT makes the open fail when the path already exists, so an
    // existing file is never overwritten.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Returns without unlinking, because nothing was created here and a file at that path belongs
    // to someone else.
    if (!file) return false;
    // The creation mode is narrowed by the umask only; set it exactly (a failure leaves it narrower).
    (void)::fchmod(file.get(), 0600);
    bool written = true;
    try {
        // A failed write is reported by an exception, which must not leave this noexcept function.
        writeAll(file.get(), bytes, path);
    } catch (const std::exception&) {
        written = false;
    }
    // `release()` gives up ownership, so the destructor does not close the descriptor a second
    // time. Close can report a delayed write error, which therefore counts as a failed write.
    if (::close(file.release()) != 0) written = false;
    if (!written) ::unlink(path.c_str());
    return written;
}

} // namespace

double ToolBroker::CallRecord::elapsedMs() const
{
    // Uses the steady clock, so setting the system time does not distort it. It is measured anew
    // at each use, so a span and its audit row may differ.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Awaitable<JSONValue> ToolBroker::call(std::string caller, std::string origin, std::string toolName,
    std::optional<JSONValue> args, std::optional<std::string> correlationId)
{
    // Holds the broker for the whole call, which is suspended outside the strand while the tool
    // runs.
    auto self = shared_from_this();
    // Shared and const, so that the turns and the pool job can read it without copies or locks.
    // Only an absent correlation id gets a fresh UUID; an empty one is kept.
    auto record = std::make_shared<const CallRecord>(
        CallRecord{std::move(caller), std::move(origin), correlationId ? std::move(*correlationId) : uuidString(),
            std::chrono::system_clock::now(), std::chrono::steady_clock::now()});

    // Name and arguments go in as copies, because the arguments are still needed for the
    // invocation.
    Checked checked = co_await check(record, toolName, args);
    if (checked.refusal) {
        // Only the row is written here; `check` has already appended the span in its own turn.
        co_await writeAuditRow(record, checked.tool, checked.outcome);
        throw checked.refusal->rpcError();
    }

    // Refers to the copy inside `checked`, not to the registry, so it stays valid if the tool is
    // replaced or removed meanwhile.
    const RegisteredTool& tool = checked.resolved->tool;
    const std::string qualified = tool.qualifiedName();
    Invocation invocation{tool.ownerId, tool.descriptor.name, std::move(args), record->correlationId,
        checked.resolved->ownerFromManifest};
    // The outcome is carried out of the try block in these three variables because C++ does not
    // allow co_await inside a catch handler, and both span and row need one.
    std::optional<JSONValue> value;
    std::optional<JSONRPCError> toolError;
    std::string failure;
    try {
        value = co_await checked.resolved->invoker(std::move(invocation));
    } catch (const CancelledError&) {
        // Stands ahead of the general handler so that a cancellation passes on as it is, with
        // neither span nor row, and is not turned into an internal error.
        throw;
    } catch (const JSONRPCError& error) {
        toolError = error;
    } catch (const std::exception& error) {
        failure = error.what();
    }

    if (value) {
        // Comes before the span, so the recorded duration includes writing a large result to its
        // file.
        JSONValue result = co_await spillIfLarge(std::move(*value));
        co_await appendSpan(record, qualified, "ok");
        co_await writeAuditRow(record, qualified, "ok");
        co_return result;
    }
    if (toolError) {
        co_await appendSpan(record, qualified, "error");
        co_await writeAuditRow(record, qualified, "error");
        throw *toolError;
    }
    // A time-out, a closed connection, a handler's own error: the row, but no span.
    co_await writeAuditRow(record, qualified, "error");
    throw JSONRPCError(RPCErrorCode::internalError, std::move(failure));
}

Awaitable<ToolBroker::Checked> ToolBroker::check(
    std::shared_ptr<const CallRecord> record, std::string toolName, std::optional<JSONValue> args)
{
    // Everything from lookup to copy happens in one turn: `tool` points into the registry, and no
    // registration can slip in between the checks.
    auto work = [record, toolName = std::move(toolName), args = std::move(args)](ToolBroker& broker) {
        const RegisteredTool* tool = broker.resolve(toolName);
        if (!tool) {
            broker.addSpan(*record, toolName, "error");
            return Checked{std::nullopt, BrokerError::unknownTool(toolName), toolName, "error"};
        }
        std::string qualified = tool->qualifiedName();
        // Before the arguments: a caller that is denied learns nothing of the schema.
        if (!isTrusted(record->origin) && !broker.acl_.allows(record->caller, tool->ownerId, tool->descriptor.name)) {
            broker.addSpan(*record, qualified, "denied");
            return Checked{std::nullopt, BrokerError::denied(record->caller, qualified), qualified, "denied"};
        }
        // Only the check sees this empty object, so a tool with required fields refuses a call
        // without arguments; `call` still passes the original absent value on.
        const JSONValue checkedArgs = args ? *args : JSONValue(JSONValue::Object{});
        std::vector<SchemaViolation> violations = tool->descriptor.inputSchema.validate(checkedArgs, "$");
        if (!violations.empty()) {
            broker.addSpan(*record, qualified, "error");
            return Checked{std::nullopt, BrokerError::invalidArgs(std::move(violations)), qualified, "error"};
        }
        // Comes last, so refusals are reported even without an invoker. The throw skips the
        // refusal branch in `call`, hence no row.
        if (!broker.invoke_) throw JSONRPCError(RPCErrorCode::internalError, "broker sin invocador");
        const bool fromManifest = broker.manifestOwners_.contains(tool->ownerId);
        // Copies the tool and the invoker, since the pointer may dangle as soon as this turn is
        // over.
        return Checked{Resolved{*tool, fromManifest, broker.invoke_}, std::nullopt, std::move(qualified), "ok"};
    };
    co_return co_await inTurn(std::move(work));
}

void ToolBroker::addSpan(const CallRecord& record, std::string tool, std::string outcome)
{
    // The first span of an id creates its list. Calls sharing an id append as they finish: if the
    // second ends before the first, it is listed first.
    spans_[record.correlationId].push_back(
        Span{record.caller, std::move(tool), record.startedAt, record.elapsedMs(), std::move(outcome)});
}

// For use after the tool has run, when the call is off the strand; code already inside a turn uses
// `addSpan` directly.
Awaitable<void> ToolBroker::appendSpan(std::shared_ptr<const CallRecord> record, std::string tool, std::string outcome)
{
    auto work = [record, tool = std::move(tool), outcome = std::move(outcome)](
                    ToolBroker& broker) { broker.addSpan(*record, tool, outcome); };
    co_await inTurn(std::move(work));
}

Awaitable<void> ToolBroker::writeAuditRow(
    std::shared_ptr<const CallRecord> record, std::string tool, std::string outcome)
{
    // SQLite blocks: the row is written on the pool, while the loops and the broker go on.
    auto write = [audit = audit_, record, tool = std::move(tool), outcome = std::move(outcome)] {
        // The duration is taken on the pool thread, so it includes the wait for one.
        audit->record(record->caller, tool, record->origin, outcome, record->elapsedMs(), record->correlationId);
    };
    co_await runBlocking(std::move(write));
}

Awaitable<JSONValue> ToolBroker::spillIfLarge(JSONValue value) const
{
    std::string encoded;
    try {
        encoded = MirvaloJSON::encode(value);
    } catch (const std::exception&) {
        // A value that cannot be encoded is handed back unchanged; the call does not fail over it.
        co_return value;
    }
    // The limit itself still fits: at the default of 65536, a text of 65536 bytes stays inline and
    // one of 65537 goes to a file.
    if (encoded.size() <= largePayloadThreshold_) co_return value;

    const std::string ref = uuidString();
    const std::filesystem::path path = largePayloadDir_ / (ref + ".json");
    // Must be read before the text is moved into the closure below.
    const double bytes = static_cast<double>(encoded.size());
    auto write = [path, encoded = std::move(encoded)] { return writeNewFile(path, encoded); };
    // `value` has not been moved from, so after a failed write the caller still gets the full
    // result.
    if (!co_await runBlocking(std::move(write))) co_return value;
    co_return JSONValue(
        JSONValue::Object{{"$largePayload", JSONValue(JSONValue::Object{{"ref", JSONValue(ref)},
                                                {"path", JSONValue(path.string())}, {"bytes", JSONValue(bytes)}})}});
}

Awaitable<JSONValue::Array> ToolBroker::trace(std::string correlationId)
{
    auto work = [correlationId = std::move(correlationId)](ToolBroker& broker) {
        JSONValue::Array entries;
        const auto found = broker.spans_.find(correlationId);
        // Uses find rather than the subscript, so that asking for an unknown id does not create an
        // empty entry.
        if (found == broker.spans_.end()) return entries;
        for (const Span& span : found->second) {
            entries.emplace_back(JSONValue::Object{{"caller", JSONValue(span.caller)}, {"tool", JSONValue(span.tool)},
                {"durationMs", JSONValue(span.durationMs)}, {"outcome", JSONValue(span.outcome)}});
        }
        return entries;
    };
    co_return co_await inTurn(std::move(work));
}

} // namespace mirvalo
