// One tool call through the broker: its checks in order, what each outcome leaves as span and audit row, large results,
// and what goes on while a call waits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalo_agentd/tools/tests/BrokerFixture.h"
#include "tests/support/Eventually.h"
#include "tests/support/FileSizeLimit.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
using ::testing::MatchesRegex;

namespace {

using Lines = std::vector<std::string>;

// MatchesRegex must match the whole string, so an id with lower-case digits or anything around it
// fails.
constexpr const char* uuidPattern = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

// Acts by the tool's name: "rpc" fails with a JSON-RPC error, "boom" with another error, "size" answers a string of
// args.n "x" characters, everything else echoes the invocation.
Awaitable<JSONValue> act(ToolBroker::Invocation invocation)
{
    // These errors take different ways through the broker: a JSONRPCError reaches the caller with
    // its code and data, while the plain Error of "boom" comes out as -32603 with its message.
    if (invocation.tool == "rpc") throw JSONRPCError(-32050, "no se pudo", json(R"({"k": 1})"));
    if (invocation.tool == "boom") throw Error("se rompió");
    if (invocation.tool == "size") {
        // Args and their "n" are dereferenced unchecked, so each call of "size" has to give a
        // number.
        co_return JSONValue(std::string(static_cast<std::size_t>(*invocation.args->find("n")->numberValue()), 'x'));
    }
    co_return RecordingInvoker::echo(invocation);
}

// Every invocation waits until the test lets its tool through.
class GatedInvoker {
public:
    // The lambda keeps a pointer to this object, which must outlive the calls made through it. The
    // gate is filed before the coroutine starts to wait, so once waiting has counted a call,
    // release can find its gate.
    ToolBroker::Invoker invoker()
    {
        return [this](ToolBroker::Invocation invocation) {
            OneShot<> gate;
            std::lock_guard lock(mutex_);
            // Gates are keyed by the bare tool name, and emplace keeps an entry that is already
            // there. So one tool name may reach a GatedInvoker once; the tests give each waiting
            // call a name of its own.
            gates_.emplace(invocation.tool, gate);
            return pass(gate, std::move(invocation));
        };
    }

    std::size_t waiting() const
    {
        std::lock_guard lock(mutex_);
        // Gates stay in the map after release, so this counts the calls that have arrived so far,
        // released ones included.
        return gates_.size();
    }

    void release(const std::string& tool)
    {
        std::lock_guard lock(mutex_);
        // at throws when no call of that tool has arrived yet, which is why the tests wait for the
        // expected count before they release.
        gates_.at(tool).setValue();
    }

private:
    // Gate and invocation are taken by value so that they live in the coroutine's frame;
    // references would dangle once the invoker lambda has returned and the coroutine is still
    // waiting.
    static Awaitable<JSONValue> pass(OneShot<> gate, ToolBroker::Invocation invocation)
    {
        co_await gate.wait();
        co_return RecordingInvoker::echo(invocation);
    }

    // Invocations come in on the loop while the test asks and releases from outside it, so the map
    // is touched under this lock. It is mutable because waiting is const.
    mutable std::mutex mutex_;
    std::map<std::string, OneShot<>> gates_;
};

Lines filesIn(const std::filesystem::path& folder)
{
    Lines names;
    std::error_code ignored;
    // With the error code given, a folder that cannot be opened yields no entries instead of
    // throwing, so a missing folder looks the same as an empty one. The order of the names is not
    // defined.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat status {};
    // The mask removes the file type and keeps the permission bits: a folder with status 040700
    // gives 0700. A path that cannot be read gives 0.
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class ToolCalls : public BrokerFixture {
protected:
    ToolCalls()
    {
        // "strict" takes an object with an integer "n" of at least 1 and nothing else, so a single
        // call can break several rules at once: {"n": 0, "extra": 1} breaks the minimum and the
        // ban on other members.
        const SchemaNode strict{.type = SchemaType::object,
            .properties
            = std::map<std::string, SchemaNode>{{"n", SchemaNode{.type = SchemaType::integer, .minimum = 1}}},
            .required = std::vector<std::string>{"n"},
            .additionalProperties = false};
        run(broker->registerFromManifest(manifest("org.a",
            {descriptor("ok"), descriptor("strict", strict), descriptor("rpc"), descriptor("boom"), descriptor("size")},
            {})));
        // org.b is known but has no grants, so its calls with origin "agent" are denied, and those
        // with a trusted origin show that the access list was skipped.
        run(broker->registerFromManifest(manifest("org.b", {}, {})));
    }
};

TEST_F(ToolCalls, EveryOutcomeLeavesItsSpanAndAuditRow)
{
    run(broker->setInvoker(act));
    // data is the error's data as text, and nullopt means that the error must carry none; it is
    // not looked at when the call succeeds.
    struct Case {
        std::string caller;
        std::string origin;
        std::string tool;
        std::optional<JSONValue> args;
        std::string outcome; // the value, or "<code> <message>"
        std::optional<std::string> data;
        Lines spans;
        Lines rows;
    };
    // The cases follow the broker's order: find the tool, check the access list, check the args,
    // invoke. An unknown tool is recorded under the name that was asked for; a known one under its
    // qualified name, so a call of "strict" shows as org.a/strict.
    const Case cases[] = {
        {"org.b", "agent", "nadie", std::nullopt, "-32601 tool desconocida: nadie", std::nullopt, {"org.b nadie error"},
            {"org.b nadie agent error"}},
        {"org.b", "agent", "org.a/ok", std::nullopt, "-32001 ACL: 'org.b' no puede invocar 'org.a/ok' (default deny)",
            std::nullopt, {"org.b org.a/ok denied"}, {"org.b org.a/ok agent denied"}},
        // The access list comes first: a denied caller learns nothing of the schema.
        {"org.b", "agent", "strict", json(R"({"n": 0})"),
            "-32001 ACL: 'org.b' no puede invocar 'org.a/strict' (default deny)", std::nullopt,
            {"org.b org.a/strict denied"}, {"org.b org.a/strict agent denied"}},
        {"org.a", "agent", "strict", json(R"({"n": 0, "extra": 1})"),
            "-32007 args inválidos: $.extra: [additionalProperties] campo no "
            "declarado en el schema; "
            "$.n: [minimum] 0.0 < mínimo 1.0",
            R"({"violations":[{"message":"campo no declarado en el schema","path":"$.extra",)"
            R"("rule":"additionalProperties"},{"message":"0.0 < mínimo 1.0","path":"$.n","rule":"minimum"}]})",
            {"org.a org.a/strict error"}, {"org.a org.a/strict agent error"}},
        // Absent args are checked as {}; null is checked as null.
        {"org.a", "agent", "org.a/strict", std::nullopt,
            "-32007 args inválidos: $.n: [required] campo requerido ausente",
            R"({"violations":[{"message":"campo requerido ausente","path":"$.n","rule":"required"}]})",
            {"org.a org.a/strict error"}, {"org.a org.a/strict agent error"}},
        {"org.a", "agent", "org.a/strict", JSONValue(),
            "-32007 args inválidos: $: [type] se esperaba object, llegó null",
            R"({"violations":[{"message":"se esperaba object, llegó null","path":"$","rule":"type"}]})",
            {"org.a org.a/strict error"}, {"org.a org.a/strict agent error"}},
        {"mirvaloctl-1", "local", "org.a/rpc", std::nullopt, "-32050 no se pudo", R"({"k":1})",
            {"mirvaloctl-1 org.a/rpc error"}, {"mirvaloctl-1 org.a/rpc local error"}},
        // Any other failure: a row, but no span.
        {"cc", "cc", "boom", std::nullopt, "-32603 se rompió", std::nullopt, {}, {"cc org.a/boom cc error"}},
        {"org.a", "agent", "ok", json(R"({"k": 1})"),
            R"({"args":{"k":1},"correlationId":"c8","owner":"org.a","tool":"ok"})", std::nullopt, {"org.a org.a/ok ok"},
            {"org.a org.a/ok agent ok"}},
        // The trusted origins skip the access list.
        {"cc", "cc", "org.a/ok", std::nullopt, R"({"correlationId":"c9","owner":"org.a","tool":"ok"})", std::nullopt,
            {"cc org.a/ok ok"}, {"cc org.a/ok cc ok"}},
        {"mirvaloctl-1", "local", "org.a/strict", json(R"({"n": 2})"),
            R"({"args":{"n":2},"correlationId":"c10","owner":"org.a","tool":"strict"})", std::nullopt,
            {"mirvaloctl-1 org.a/strict ok"}, {"mirvaloctl-1 org.a/strict local ok"}},
        // Any origin but those two goes through it.
        {"mirvaloctl-1", "ui", "org.a/ok", std::nullopt,
            "-32001 ACL: 'mirvaloctl-1' no puede invocar 'org.a/ok' (default deny)", std::nullopt,
            {"mirvaloctl-1 org.a/ok denied"}, {"mirvaloctl-1 org.a/ok ui denied"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // The id is the position of the case, and the expected echoes contain it: c8, c9 and c10
        // are the ninth to eleventh cases. A case inserted before them shifts those texts.
        const std::string id = "c" + std::to_string(i);
        SCOPED_TRACE(c.tool + " " + c.origin);
        const CallOutcome outcome = call(c.caller, c.origin, c.tool, c.args, id);
        EXPECT_EQ(outcome.summary(), c.outcome);
        if (outcome.error) {
            EXPECT_EQ(outcome.error->data() ? std::optional(text(*outcome.error->data())) : std::nullopt, c.data);
        }
        EXPECT_EQ(spans(id), c.spans);
        EXPECT_EQ(rows(id), c.rows);
        // The span is made before the row, and each takes its own time.
        const JSONValue::Array trace = run(broker->trace(id));
        const std::vector<AuditStore::Entry> entries = audit->entries(id);
        // The "boom" case has a row but no span, so there is nothing to compare for it.
        if (!trace.empty() && !entries.empty()) {
            EXPECT_LE(*trace.front().find("durationMs")->numberValue(), entries.front().durationMs);
        }
    }
    EXPECT_TRUE(audit->verifyChain());
}

TEST_F(ToolCalls, WithoutAnInvokerAPassingCallLeavesNeitherSpanNorRow)
{
    // No invoker is set in this test. The last column is the number of spans and also of audit
    // rows: 0 when a call passes the checks and finds no invoker, 1 when a check stops it earlier.
    const struct {
        std::string caller;
        std::string tool;
        std::optional<JSONValue> args;
        std::string outcome;
        std::size_t traces;
    } cases[] = {
        {"org.a", "ok", std::nullopt, "-32603 broker sin invocador", 0},
        {"org.a", "strict", json(R"({"n": 3})"), "-32603 broker sin invocador", 0},
        // The earlier checks still leave theirs.
        {"org.a", "strict", std::nullopt, "-32007 args inválidos: $.n: [required] campo requerido ausente", 1},
        {"org.b", "org.a/ok", std::nullopt, "-32001 ACL: 'org.b' no puede invocar 'org.a/ok' (default deny)", 1},
        {"org.a", "nadie", std::nullopt, "-32601 tool desconocida: nadie", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // The suffix keeps the two "strict" calls of org.a apart: sin-org.a-strict-args must have
        // no span, sin-org.a-strict must have one. With a shared id the counts would mix.
        const std::string id = "sin-" + c.caller + "-" + c.tool + (c.args ? "-args" : "");
        EXPECT_EQ(call(c.caller, "agent", c.tool, c.args, id).summary(), c.outcome);
        EXPECT_EQ(spans(id).size(), c.traces);
        EXPECT_EQ(rows(id).size(), c.traces);
    }
}

TEST_F(ToolCalls, ACallWithoutCorrelationIdGetsAFreshOneAndArgsReachTheToolAsGiven)
{
    run(broker->setInvoker(recorder.invoker()));
    EXPECT_EQ(call("org.a", "agent", "strict", json(R"({"n": 1})")).error, std::nullopt);
    EXPECT_EQ(call("org.a", "agent", "ok").error, std::nullopt);
    // A null is accepted here because "ok" has the default schema, which asks for no type;
    // "strict" refuses it.
    EXPECT_EQ(call("org.a", "agent", "ok", JSONValue()).error, std::nullopt);

    const auto seen = recorder.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(text(*seen[0].args), R"({"n":1})");
    EXPECT_EQ(seen[1].args, std::nullopt); // checked as {}, passed on absent
    // The comparison holds for a null that is present, not for absent args, so it tells this call
    // from the one before.
    EXPECT_EQ(seen[2].args, JSONValue());
    EXPECT_NE(seen[0].correlationId, seen[1].correlationId);
    for (const auto& invocation : seen) {
        // Each generated id must lead to exactly one span and one row, which shows that the id
        // handed to the tool is the one the call is recorded under.
        EXPECT_THAT(invocation.correlationId, MatchesRegex(uuidPattern));
        EXPECT_EQ(spans(invocation.correlationId).size(), 1u);
        EXPECT_EQ(rows(invocation.correlationId).size(), 1u);
        EXPECT_TRUE(invocation.ownerFromManifest);
    }

    // A trace shows four members and no start time; an unknown id has none.
    const JSONValue::Array trace = run(broker->trace(seen[0].correlationId));
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].objectValue()->size(), 4u);
    EXPECT_NE(trace[0].find("durationMs")->numberValue(), std::nullopt);
    EXPECT_TRUE(run(broker->trace("nadie")).empty());
}

TEST_F(ToolCalls, ResultsAboveTheThresholdGoToAFileOfTheirOwn)
{
    run(broker->setInvoker(act));
    const std::filesystem::path payloads = folder / "run/payloads";
    // The folder is private to its owner from the start, before a first payload is written.
    EXPECT_EQ(modeOf(payloads), 0700u);

    // The compact JSON of a string of n characters takes n + 2 bytes.
    const CallOutcome inline65536 = call("org.a", "agent", "size", json(R"({"n": 65534})"), "exact");
    ASSERT_TRUE(inline65536.value);
    EXPECT_EQ(inline65536.value->stringValue()->size(), 65534u);
    EXPECT_TRUE(filesIn(payloads).empty());

    const CallOutcome spilled = call("org.a", "agent", "size", json(R"({"n": 65535})"), "above");
    ASSERT_TRUE(spilled.value) << spilled.summary();
    const JSONValue* replacement = spilled.value->find("$largePayload");
    ASSERT_NE(replacement, nullptr) << text(*spilled.value);
    // The replacement is an object with this one member, so a reader can tell it from an ordinary
    // result. Inside it are ref, path and bytes.
    EXPECT_EQ(spilled.value->objectValue()->size(), 1u);
    const std::string ref = *replacement->find("ref")->stringValue();
    EXPECT_THAT(ref, MatchesRegex(uuidPattern));
    const std::filesystem::path file = payloads / (ref + ".json");
    EXPECT_EQ(*replacement->find("path")->stringValue(), file.string());
    EXPECT_TRUE(file.is_absolute());
    // The size is that of the JSON text, quotes included, and so equals the length of the file:
    // 65535 + 2.
    EXPECT_EQ(replacement->find("bytes")->numberValue(), 65537.0);
    EXPECT_EQ(replacement->objectValue()->size(), 3u);
    // The file named after the ref is the only one in the folder, so writing leaves no temporary
    // file beside it.
    EXPECT_EQ(filesIn(payloads), Lines{ref + ".json"});
    EXPECT_EQ(readFile(file), "\"" + std::string(65535, 'x') + "\"");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(spans("above"), Lines{"org.a org.a/size ok"});
    EXPECT_EQ(rows("above"), Lines{"org.a org.a/size agent ok"});
}

TEST_F(ToolCalls, AResultThatCannotBeWrittenStaysInlineAndLeavesNoFile)
{
    // A payload folder that cannot be made: a file stands in its way.
    writeFile(folder / "blocked", "");
    // A second broker is needed because the payload folder is fixed when the broker is made. Its
    // path runs through a regular file, so no directory can be created there.
    auto blocked = ToolBroker::make(loop.executor(), audit, logger, folder / "blocked/payloads");
    run(blocked->registerPlatformTool(descriptor("size")));
    run(blocked->setInvoker(act));
    // 70000 characters are well above the threshold, so the broker has to try the file first. The
    // failure costs the caller nothing: the value comes back whole.
    const JSONValue value = run(blocked->call("cc", "cc", "size", json(R"({"n": 70000})"), std::nullopt));
    EXPECT_EQ(value.stringValue()->size(), 70000u);
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "blocked"));

    // A write that fails half-way: the partial file is removed.
    run(broker->setInvoker(act));
    const std::filesystem::path payloads = folder / "run/payloads";
    {
        // The result needs 70002 bytes, more than the 65536 allowed here. The block ends the limit
        // before the folder and the trace are checked.
        FileSizeLimit limit(65536);
        const CallOutcome outcome = call("org.a", "agent", "size", json(R"({"n": 70000})"), "partial");
        ASSERT_TRUE(outcome.value) << outcome.summary();
        EXPECT_EQ(outcome.value->stringValue()->size(), 70000u);
    }
    EXPECT_TRUE(filesIn(payloads).empty()) << ::testing::PrintToString(filesIn(payloads));
    // Failing to store the result does not make the call a failure; the span still says ok.
    EXPECT_EQ(spans("partial"), Lines{"org.a org.a/size ok"});

    // A folder without write permission (which binds every user but root).
    if (::geteuid() != 0) {
        // Reading and entering stay allowed, so it is creating the file that fails and not finding
        // the folder.
        std::filesystem::permissions(payloads, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        const CallOutcome outcome = call("org.a", "agent", "size", json(R"({"n": 70000})"));
        // Restored before the assertions: ASSERT_TRUE leaves the test when it fails, and the
        // folder would stay read-only.
        std::filesystem::permissions(payloads, std::filesystem::perms::owner_all);
        ASSERT_TRUE(outcome.value) << outcome.summary();
        EXPECT_EQ(outcome.value->stringValue()->size(), 70000u);
        EXPECT_TRUE(filesIn(payloads).empty());
    }
}

TEST_F(ToolCalls, CallsSharingACorrelationIdAreTracedInCompletionOrder)
{
    GatedInvoker gated;
    run(broker->setInvoker(gated.invoker()));
    run(broker->registerFromManifest(manifest("org.a", {descriptor("first"), descriptor("second")}, {})));
    Task<JSONValue> first = spawn(loop.executor(), broker->call("org.a", "agent", "first", std::nullopt, "shared"));
    // org.b has no grant for this tool; the origin "cc" lets it past the access list.
    Task<JSONValue> second = spawn(loop.executor(), broker->call("org.b", "cc", "second", std::nullopt, "shared"));
    ASSERT_TRUE(eventually([&] { return gated.waiting() == 2; }));

    // The calls are released against the order in which they were started, and the second is
    // awaited before the first is let go. That fixes the order of completion, which spans and rows
    // must then show.
    gated.release("second");
    run(second.wait());
    gated.release("first");
    run(first.wait());
    EXPECT_EQ(spans("shared"), (Lines{"org.b org.a/second ok", "org.a org.a/first ok"}));
    EXPECT_EQ(rows("shared"), (Lines{"org.b org.a/second cc ok", "org.a org.a/first agent ok"}));
}

TEST_F(ToolCalls, ARegistryChangeWhileACallWaitsDoesNotChangeThatCall)
{
    GatedInvoker gated;
    run(broker->setInvoker(gated.invoker()));
    run(broker->registerFromManifest(manifest("org.a", {descriptor("slow")}, {})));
    // Both owners' "slow" are granted in advance. The refusal further down can then come only from
    // the withdrawn grant and not from a tool that org.c was never allowed to call.
    run(broker->registerFromManifest(manifest("org.c", {}, {"org.a/slow", "org.b/slow"})));
    Task<JSONValue> waiting = spawn(loop.executor(), broker->call("org.c", "agent", "slow", std::nullopt, "held"));
    ASSERT_TRUE(eventually([&] { return gated.waiting() == 1; }));

    // Meanwhile the tool goes, another owner's takes its bare name, and the grant is withdrawn.
    run(broker->removeOwner("org.a"));
    run(broker->registerFromManifest(manifest("org.b", {descriptor("slow")}, {})));
    run(broker->grant({}, "org.c"));
    // The bare name now leads to org.b/slow. The call is refused before the invoker sees it, so
    // the gate filed under "slow" is still that of the waiting call.
    EXPECT_EQ(
        call("org.c", "agent", "slow").summary(), "-32001 ACL: 'org.c' no puede invocar 'org.b/slow' (default deny)");

    gated.release("slow");
    // The waiting call keeps the owner it was resolved to at the start: answer and span name
    // org.a, although that owner is gone and org.b now holds the name.
    EXPECT_EQ(text(run(waiting.wait())), R"({"correlationId":"held","owner":"org.a","tool":"slow"})");
    EXPECT_EQ(spans("held"), Lines{"org.c org.a/slow ok"});
}

TEST_F(ToolCalls, WhileTheAuditRowWaitsForTheDatabaseTheLoopAndTheBrokerGoOn)
{
    run(broker->setInvoker(act));
    // Another connection holds the database's write lock: the row waits for it.
    SQLiteDatabase holder(folder.file("audit.sqlite"));
    // The lock stays until the COMMIT below; everything between the two must get along without a
    // finished audit row.
    ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
    Task<JSONValue> held = spawn(loop.executor(), broker->call("org.a", "agent", "ok", std::nullopt, "held"));
    // The span comes before the row: once it shows, the call waits for its row.
    ASSERT_TRUE(eventually([&] { return spans("held").size() == 1; }));

    // The test's one loop and the broker serve registrations, listings and the checks of other calls.
    run(broker->registerDynamic("org.a", descriptor("later")));
    // The five tools of the constructor and "later", registered while the first call is still held
    // up.
    EXPECT_EQ(listed("org.a", false).size(), 6u);
    Task<JSONValue> other
        = spawn(loop.executor(), broker->call("org.b", "agent", "org.a/later", std::nullopt, "other"));
    // A refused call writes a row as well, so this one also shows its span first and then waits
    // for the database.
    ASSERT_TRUE(eventually([&] { return spans("other") == Lines{"org.b org.a/later denied"}; }));
    // The tool has answered long before, but the caller gets the value only after the row is
    // written.
    EXPECT_FALSE(held.isDone());

    ASSERT_TRUE(holder.exec("COMMIT"));
    EXPECT_EQ(text(run(held.wait())), R"({"correlationId":"held","owner":"org.a","tool":"ok"})");
    // The refusal reaches its caller once the lock is gone, and both rows are there afterwards:
    // the wait delayed them and lost neither.
    EXPECT_THROW(run(other.wait()), JSONRPCError);
    EXPECT_EQ(rows("held"), Lines{"org.a org.a/ok agent ok"});
    EXPECT_EQ(rows("other"), Lines{"org.b org.a/later agent denied"});
}

} // namespace
