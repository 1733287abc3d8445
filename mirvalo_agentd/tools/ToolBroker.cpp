/*
 * Keeps the tool registry and the access list, and turns the broker's own failures into JSON-RPC
 * errors. Each change to the shared maps and callbacks is packed into a closure and handed to
 * `inTurn`, so they are touched one turn at a time and need no lock. All registrations meet in
 * `put`, which fixes the key; listing filters that same map by grant and by feature flag, and
 * `resolve` turns a caller's spelling into an entry. Grants stay stored as text and are split
 * again at each check.
 */
#include "mirvalo_agentd/tools/ToolBroker.h"

#include "MirvaloPlatform/Folders.h"

#include <algorithm>
#include <exception>

namespace mirvalo {

namespace {

// ToolInvoker.cpp routes on the same text with a literal of its own, so the two must change
// together.
constexpr std::string_view platformOwner = "platform";

// A grant split at its first "/", empty pieces dropped.
std::vector<std::string_view> grantPieces(std::string_view grant)
{
    // The pieces are views into the grant's own text and must not outlive it.
    std::vector<std::string_view> pieces;
    const std::size_t slash = grant.find('/');
    // Without a slash, `slash` is npos and the whole grant becomes the owner, which leaves a
    // single piece.
    const std::string_view owner = grant.substr(0, slash);
    if (!owner.empty()) pieces.push_back(owner);
    // "a/b/c" gives "a" and "b/c". For "a/" the slash is at 1 and the size is 2, so 1 + 1 < 2
    // fails and only "a" is left.
    if (slash != std::string_view::npos && slash + 1 < grant.size()) pieces.push_back(grant.substr(slash + 1));
    return pieces;
}

// The replacement of a large result names its file by an absolute path.
std::filesystem::path absoluteFolder(std::filesystem::path folder)
{
    std::error_code failed;
    // This overload reports a failure through `failed`, and the folder is then kept as given. A
    // relative folder is tied to the working directory of this moment, so a later change of
    // directory does not move it.
    std::filesystem::path made = std::filesystem::absolute(folder, failed);
    return failed ? folder : made;
}

bool switchedOff(const FeatureFlags& flags, const ToolBroker::RegisteredTool& tool)
{
    // A match on the owner id takes in all of that owner's tools, a match on the qualified name
    // just the one.
    return flags.isDisabled(tool.ownerId) || flags.isDisabled(tool.qualifiedName());
}

} // namespace

// --- Errors --------------------------------------------------------------------------------------

ToolBroker::BrokerError::BrokerError(Kind kind, std::string description, std::vector<SchemaViolation> violations)
    : Error(std::move(description)), kind_(kind), violations_(std::move(violations))
{
}

ToolBroker::BrokerError ToolBroker::BrokerError::unknownTool(std::string name)
{
    return BrokerError(Kind::unknownTool, "tool desconocida: " + name);
}

ToolBroker::BrokerError ToolBroker::BrokerError::denied(std::string caller, std::string qualifiedName)
{
    return BrokerError(Kind::denied, "ACL: '" + caller + "' no puede invocar '" + qualifiedName + "' (default deny)");
}

ToolBroker::BrokerError ToolBroker::BrokerError::invalidArgs(std::vector<SchemaViolation> violations)
{
    std::string text = "args inválidos: ";
    for (std::size_t i = 0; i < violations.size(); ++i) {
        if (i > 0) text += "; ";
        text += violations[i].description();
    }
    // The text has to be complete before this line, because the violations it is built from are
    // moved away here.
    return BrokerError(Kind::invalidArgs, std::move(text), std::move(violations));
}

ToolBroker::BrokerError ToolBroker::BrokerError::reservedOwner(std::string owner)
{
    return BrokerError(Kind::reservedOwner, "propietario reservado: " + owner);
}

JSONRPCError ToolBroker::BrokerError::rpcError() const
{
    switch (kind_) {
    case Kind::unknownTool:
        return JSONRPCError(RPCErrorCode::methodNotFound, description());
    case Kind::denied:
    case Kind::reservedOwner:
        return JSONRPCError(RPCErrorCode::accessDenied, description());
    // The one kind that leaves the switch: it alone carries data, built below from the violations
    // in their order.
    case Kind::invalidArgs:
        break;
    }
    JSONValue::Array list;
    for (const SchemaViolation& violation : violations_) {
        list.emplace_back(JSONValue::Object{{"path", JSONValue(violation.path)}, {"rule", JSONValue(violation.rule)},
            {"message", JSONValue(violation.message)}});
    }
    return JSONRPCError(RPCErrorCode::validationFailed, description(),
        JSONValue(JSONValue::Object{{"violations", JSONValue(std::move(list))}}));
}

// --- Access list ---------------------------------------------------------------------------------

bool ToolBroker::ACL::allows(std::string_view caller, std::string_view owner, std::string_view tool) const
{
    // Tested before the grants, so an owner without any entry still reaches its own tools.
    if (caller == owner) return true;
    const auto entry = grants.find(caller);
    if (entry == grants.end()) return false;
    for (const std::string& grant : entry->second) {
        const std::vector<std::string_view> pieces = grantPieces(grant);
        // The size is tested first because an empty grant has no piece 0. A grant with one piece
        // is skipped rather than ending the search, since a later one may match.
        if (pieces.size() != 2 || pieces[0] != owner) continue;
        if (pieces[1] == "*" || pieces[1] == tool) return true;
    }
    return false;
}

// --- The broker ----------------------------------------------------------------------------------

std::shared_ptr<ToolBroker> ToolBroker::make(const Executor& executor, std::shared_ptr<AuditStore> audit, Logger logger,
    std::filesystem::path largePayloadDir, std::size_t largePayloadThreshold)
{
    // The constructor is private, which std::make_shared could not reach. The shared_ptr is
    // required: `inTurn` and `call` use shared_from_this.
    return std::shared_ptr<ToolBroker>(new ToolBroker(
        executor, std::move(audit), std::move(logger), std::move(largePayloadDir), largePayloadThreshold));
}

ToolBroker::ToolBroker(const Executor& executor, std::shared_ptr<AuditStore> audit, Logger logger,
    std::filesystem::path largePayloadDir, std::size_t largePayloadThreshold)
    : SerialObject(executor), audit_(std::move(audit)), logger_(std::move(logger)),
      largePayloadDir_(absoluteFolder(std::move(largePayloadDir))), largePayloadThreshold_(largePayloadThreshold)
{
    try {
        Folders::create(largePayloadDir_, 0700);
    } catch (const std::exception&) {
        // Large results then stay inline: their write fails.
    }
}

Awaitable<void> ToolBroker::setInvoker(Invoker invoker)
{
    // A call that has passed its checks holds its own copy of the invoker, so a new one counts
    // only for calls checked after this turn.
    return inTurn([invoker = std::move(invoker)](ToolBroker& broker) { broker.invoke_ = invoker; });
}

Awaitable<void> ToolBroker::setFlags(FlagProvider flags)
{
    return inTurn([flags = std::move(flags)](ToolBroker& broker) { broker.flags_ = flags; });
}

void ToolBroker::put(RegisteredTool tool)
{
    // The key is derived from the tool itself, so it cannot drift from `qualifiedName()`, on which
    // lookups by qualified name rely. A replacement also brings its own `dynamic` mark.
    std::string key = tool.qualifiedName();
    tools_.insert_or_assign(std::move(key), std::move(tool));
}

Awaitable<void> ToolBroker::registerFromManifest(ServiceManifest manifest)
{
    // Tools, grants and owner mark change in one turn, so no call or listing sees the tools of a
    // half-registered service.
    return inTurn([manifest = std::move(manifest)](ToolBroker& broker) {
        for (const ToolDescriptor& descriptor : manifest.tools) {
            broker.put(RegisteredTool{descriptor, manifest.id, false});
        }
        // The id stands here as the caller: `toolAccess` says what this service may call, not who
        // may call it. It also overwrites a list set earlier through `grant`.
        broker.acl_.grants.insert_or_assign(manifest.id, manifest.toolAccess);
        // `check` reads this set to tell the invoker that the owner must answer on a service
        // connection. `removeOwner` leaves the id in place.
        broker.manifestOwners_.insert(manifest.id);
    });
}

Awaitable<void> ToolBroker::registerPlatformTool(ToolDescriptor descriptor)
{
    return inTurn([descriptor = std::move(descriptor)](ToolBroker& broker) {
        broker.put(RegisteredTool{descriptor, std::string(platformOwner), false});
    });
}

// As this is a coroutine, the refusal travels through the awaitable, and it comes before a turn is
// taken.
Awaitable<void> ToolBroker::registerDynamic(std::string owner, ToolDescriptor descriptor)
{
    // The platform's tools come only from its own table: nobody announces one at run time.
    if (owner == platformOwner) throw BrokerError::reservedOwner(std::move(owner));
    auto work = [owner = std::move(owner), descriptor = std::move(descriptor)](ToolBroker& broker) {
        broker.put(RegisteredTool{descriptor, owner, true});
    };
    co_await inTurn(std::move(work));
}

Awaitable<void> ToolBroker::unregisterDynamic(std::string owner, std::string name)
{
    if (owner == platformOwner) throw BrokerError::reservedOwner(std::move(owner));
    auto work = [qualified = owner + "/" + name](ToolBroker& broker) {
        const auto found = broker.tools_.find(qualified);
        // If "svc/run" was announced and a manifest then registered the same name, the entry is no
        // longer dynamic and a late withdrawal leaves it alone. An unknown name is no error.
        if (found != broker.tools_.end() && found->second.dynamic) broker.tools_.erase(found);
    };
    co_await inTurn(std::move(work));
}

Awaitable<void> ToolBroker::removeOwner(std::string owner)
{
    return inTurn([owner = std::move(owner)](ToolBroker& broker) {
        // Compares the stored owner id and not a key prefix, so removing "a" spares the tools of
        // an owner "a/b".
        std::erase_if(broker.tools_, [&owner](const auto& entry) { return entry.second.ownerId == owner; });
    });
}

Awaitable<void> ToolBroker::grant(std::vector<std::string> grants, std::string caller)
{
    // An empty list leaves the caller with its own tools only, unless its origin skips the access
    // list.
    return inTurn([grants = std::move(grants), caller = std::move(caller)](
                      ToolBroker& broker) { broker.acl_.grants.insert_or_assign(caller, grants); });
}

Awaitable<JSONValue::Array> ToolBroker::list(std::string caller, bool privileged)
{
    auto provider = [](ToolBroker& broker) { return broker.flags_; };
    // The provider is copied out in one turn and awaited between turns, so a slow one does not
    // hold up the broker. The listing shows the registry as it is in the second turn.
    const FlagProvider flags = co_await inTurn(provider);
    FeatureFlags off;
    if (flags) off = co_await flags();
    auto visible = [caller = std::move(caller), privileged, off](ToolBroker& broker) {
        JSONValue::Array listed;
        // The registry's keys are the qualified names, kept in UTF-8 byte order.
        for (const auto& [qualified, tool] : broker.tools_) {
            if (!privileged && !broker.acl_.allows(caller, tool.ownerId, tool.descriptor.name)) continue;
            // Applies to privileged callers too: privilege skips the grants, not the flags.
            if (switchedOff(off, tool)) continue;
            listed.emplace_back(
                JSONValue::Object{{"name", JSONValue(tool.descriptor.name)}, {"owner", JSONValue(tool.ownerId)},
                    {"qualified", JSONValue(qualified)}, {"description", JSONValue(tool.descriptor.description)}});
        }
        return listed;
    };
    co_return co_await inTurn(std::move(visible));
}

// The pointer leads into `tools_` and holds only within the current turn; `check` copies the tool
// before its turn ends.
const ToolBroker::RegisteredTool* ToolBroker::resolve(std::string_view name) const
{
    // A slash makes the name qualified, with no fallback to the search below. A tool whose own
    // name contains a slash is therefore found only with its owner in front.
    if (name.find('/') != std::string_view::npos) {
        const auto found = tools_.find(name);
        return found == tools_.end() ? nullptr : &found->second;
    }
    // A bare name counts only when exactly one owner has it; nobody's own tool settles a tie.
    const RegisteredTool* match = nullptr;
    for (const auto& [qualified, tool] : tools_) {
        if (tool.descriptor.name != name) continue;
        // With "a/read" and "b/read" registered, "read" resolves to nothing, just like an unknown
        // name, while "a/read" still works.
        if (match) return nullptr;
        match = &tool;
    }
    return match;
}

} // namespace mirvalo
