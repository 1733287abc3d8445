#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/SchemaNode.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/SerialObject.h"
#include "mirvalo_agentd/configuration/FeatureFlagStore.h"

namespace mirvalo {

class AuditStore;

// The registry of every tool one program of the platform may call on another, the access list of who may call which
// owner's tools, and the calls themselves. Three kinds of tool live in it: those of installed services' manifests, the
// platform's own (owner "platform") and those that connected clients announce while they run. A tool's qualified name
// is its owner, "/" and its name; the registry is keyed by it, and a later registration under a qualified name replaces
// the earlier one whatever kind either is. Registry and access list live in memory only.
//
// A serial object. Registrations, listings and the registry steps of a call (resolve, access list, argument check) run
// one at a time; a call leaves the object while its tool runs and while its audit row is written, so other calls and
// registrations go on, and a change to the registry meanwhile does not change a call already past its checks.
class ToolBroker : public SerialObject, public std::enable_shared_from_this<ToolBroker> {
public:
    // One registered tool.
    struct RegisteredTool {
        ToolDescriptor descriptor;
        std::string ownerId;  // the service id, the client id of a run-time tool, or "platform"
        bool dynamic = false; // announced at run time

        std::string qualifiedName() const { return ownerId + "/" + descriptor.name; }
    };

    // Who may call which owner's tools: per caller id, grant strings "<owner>/<tool>" or "<owner>/*".
    struct ACL {
        std::map<std::string, std::vector<std::string>, std::less<>> grants;

        // An owner may call its own tools; anyone else needs a grant naming the owner and either the bare tool name or
        // "*". A grant is split at its first "/" and empty pieces are dropped, so a grant with an empty owner or tool
        // part allows nothing; the tool part is compared whole, "/" included. Case-sensitive text equality, no
        // trimming.
        bool allows(std::string_view caller, std::string_view owner, std::string_view tool) const;
    };

    // One finished call step, kept under its correlation id.
    struct Span {
        std::string caller;
        std::string tool; // the qualified name; the name as written when it resolved to nothing
        std::chrono::system_clock::time_point startedAt; // kept, never shown
        double durationMs = 0;
        std::string outcome; // "ok", "error" or "denied"
    };

    // The broker's own failures; `rpcError()` is how callers see them:
    //   unknownTool   -32601 "tool desconocida: <name as written>"
    //   denied        -32001 "ACL: '<caller>' no puede invocar '<qualified name>' (default deny)"
    //   invalidArgs   -32007 "args inválidos: <path>: [<rule>] <message>; ..."
    //                 data {"violations": [{"path", "rule", "message"}, ...]}
    //   reservedOwner -32001 "propietario reservado: <owner>"
    class BrokerError : public Error {
    public:
        enum class Kind { unknownTool, denied, invalidArgs, reservedOwner };

        static BrokerError unknownTool(std::string name);
        static BrokerError denied(std::string caller, std::string qualifiedName);
        static BrokerError invalidArgs(std::vector<SchemaViolation> violations);
        static BrokerError reservedOwner(std::string owner);

        Kind kind() const noexcept { return kind_; }
        const std::vector<SchemaViolation>& violations() const noexcept { return violations_; }
        JSONRPCError rpcError() const;

    private:
        BrokerError(Kind kind, std::string description, std::vector<SchemaViolation> violations = {});

        Kind kind_;
        std::vector<SchemaViolation> violations_;
    };

    // What the invoker runs: one resolved tool with the caller's arguments exactly as given.
    struct Invocation {
        std::string owner;
        std::string tool; // the bare name
        std::optional<JSONValue> args;
        std::string correlationId;
        bool ownerFromManifest = false; // the owner is a service whose manifest was registered
    };
    // Runs a resolved tool: its value, or a JSONRPCError that the call passes on unchanged, or any other failure, which
    // the call reports as -32603 with its text.
    using Invoker = std::function<Awaitable<JSONValue>(Invocation invocation)>;
    // The features switched off now; asked at every listing.
    using FlagProvider = std::function<Awaitable<FeatureFlags>()>;

    static constexpr std::size_t defaultLargePayloadThreshold = 65536;

    // Empty registry and access list, no invoker, no flags, no spans. Creates `largePayloadDir` with its missing
    // parents, mode 0700; a failure is ignored (a large result then stays inline).
    static std::shared_ptr<ToolBroker> make(const Executor& executor, std::shared_ptr<AuditStore> audit, Logger logger,
        std::filesystem::path largePayloadDir, std::size_t largePayloadThreshold = defaultLargePayloadThreshold);

    const std::filesystem::path& largePayloadDir() const noexcept { return largePayloadDir_; }

    Awaitable<void> setInvoker(Invoker invoker);
    Awaitable<void> setFlags(FlagProvider flags);

    // The manifest's tools under "<id>/<name>", in manifest order, each replacing what was there; then the service's
    // grants become its `toolAccess`, an empty list included. Tools the service registered before and no longer
    // declares stay.
    Awaitable<void> registerFromManifest(ServiceManifest manifest);
    // Under "platform/<name>".
    Awaitable<void> registerPlatformTool(ToolDescriptor descriptor);
    // Under "<owner>/<name>", marked as announced at run time, replacing any tool of that name. Throws BrokerError
    // reservedOwner for the owner "platform", and then nothing changes.
    Awaitable<void> registerDynamic(std::string owner, ToolDescriptor descriptor);
    // Removes "<owner>/<name>" only when it was announced at run time. Throws BrokerError reservedOwner for the owner
    // "platform", and then nothing changes.
    Awaitable<void> unregisterDynamic(std::string owner, std::string name);
    // Every tool of the owner, whatever its kind; the owner's grants stay.
    Awaitable<void> removeOwner(std::string owner);
    // Replaces the caller's whole grant list.
    Awaitable<void> grant(std::vector<std::string> grants, std::string caller);

    // The tools the caller may call (every tool when privileged), less those whose "<owner>/<name>" or owner id the
    // flags switch off, sorted by qualified name in UTF-8 byte order, each as {"name", "owner", "qualified",
    // "description"}.
    Awaitable<JSONValue::Array> list(std::string caller, bool privileged);

    // One tool call. The origins "local" and "cc" skip the access list. Absent args are checked as {} but reach the
    // tool absent. The value, or its {"$largePayload": {"ref", "path", "bytes"}} replacement when its compact JSON is
    // longer than the threshold. Fails with JSONRPCError only: the broker's errors, -32603 "broker sin invocador", the
    // tool's own JSONRPCError unchanged, or -32603 with the text of any other failure. Leaves a span (except without an
    // invoker and for a failure that is no JSONRPCError) and an audit row (except without an invoker).
    Awaitable<JSONValue> call(std::string caller, std::string origin, std::string toolName,
        std::optional<JSONValue> args, std::optional<std::string> correlationId);

    // The spans of one correlation id in the order they were made, each as {"caller", "tool", "durationMs", "outcome"};
    // none for an unknown id.
    Awaitable<JSONValue::Array> trace(std::string correlationId);

private:
    // What a call takes from the registry once it has passed its checks.
    struct Resolved {
        RegisteredTool tool;
        bool ownerFromManifest = false;
        Invoker invoker;
    };
    // What the registry steps of a call found: the tool to run, or the refusal and the name and outcome its audit row
    // takes.
    struct Checked {
        std::optional<Resolved> resolved;
        std::optional<BrokerError> refusal;
        std::string tool;
        std::string outcome;
    };
    // The state of one call while it runs.
    struct CallRecord {
        std::string caller;
        std::string origin;
        std::string correlationId;
        std::chrono::system_clock::time_point startedAt;
        std::chrono::steady_clock::time_point start;

        double elapsedMs() const;
    };

    ToolBroker(const Executor& executor, std::shared_ptr<AuditStore> audit, Logger logger,
        std::filesystem::path largePayloadDir, std::size_t largePayloadThreshold);

    // Runs `work(*this)` on the strand, the broker kept alive meanwhile.
    template <class Work>
    Awaitable<std::invoke_result_t<Work&, ToolBroker&>> inTurn(Work work)
    {
        using Result = std::invoke_result_t<Work&, ToolBroker&>;
        auto body = [](std::shared_ptr<ToolBroker> self, Work work) -> Awaitable<Result> { co_return work(*self); };
        return serialized(body(shared_from_this(), std::move(work)));
    }

    // The tool under exactly a name with "/", or the one tool whose bare name it is.
    const RegisteredTool* resolve(std::string_view name) const;
    void put(RegisteredTool tool);
    // The registry steps of a call, in one turn; a refusal has its span appended. Throws JSONRPCError -32603 "broker
    // sin invocador" once every check has passed without an invoker.
    Awaitable<Checked> check(
        std::shared_ptr<const CallRecord> record, std::string toolName, std::optional<JSONValue> args);
    void addSpan(const CallRecord& record, std::string tool, std::string outcome);
    Awaitable<void> appendSpan(std::shared_ptr<const CallRecord> record, std::string tool, std::string outcome);
    // Writes the audit row off the loops and off the strand; never fails.
    Awaitable<void> writeAuditRow(std::shared_ptr<const CallRecord> record, std::string tool, std::string outcome);
    // The value, or its replacement once it is written to a file of its own.
    Awaitable<JSONValue> spillIfLarge(JSONValue value) const;

    const std::shared_ptr<AuditStore> audit_;
    const Logger logger_;
    const std::filesystem::path largePayloadDir_;
    const std::size_t largePayloadThreshold_;

    // On the strand only.
    std::map<std::string, RegisteredTool, std::less<>> tools_;
    std::set<std::string, std::less<>> manifestOwners_; // the ids whose manifest was registered
    ACL acl_;
    Invoker invoke_;
    FlagProvider flags_;
    std::map<std::string, std::vector<Span>, std::less<>> spans_;
};

} // namespace mirvalo
