/*
 * Requests go in as raw wire bytes together with a verdict on the caller, and the tests compare
 * what comes out at both ends: the answer's JSON and the rows left in the audit database. Together
 * they pin one path: decode, judge the caller, find the operation, check the grant, check the
 * arguments, run, write the row, encode the answer. Most of them use echo operations, so what
 * reached an operation can be read from the answer. The last ones swap in operations that wait,
 * fail or return odd values to show that a decoded request still leaves its row.
 */
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalod/DaemonOpError.h"
#include "mirvalod/tests/DaemonCoreFixture.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;

namespace {

// Kept in byte order because it is compared with catalog() as a whole: an operation added to
// daemonOps() has to be put at its sorted place here.
const std::vector<std::string> daemonCatalog{"daemon.grants.sync", "daemon.info", "fs.readProtectedPath",
                                             "platform.applyUpdate", "platform.uninstallMachine"};

// 36 characters, upper-case hexadecimal digits in groups 8-4-4-4-12.
bool isUpperCaseUUID(const std::string& text)
{
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The dash positions follow from the group lengths: 8, then 8+1+4 = 13, 13+1+4 = 18 and
        // 18+1+4 = 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Fails both ways: a group border without its dash, and a dash inside a group.
        if (dash != (text[i] == '-')) return false;
        // The cast matters because isdigit is undefined for a negative char, which a byte above
        // 0x7F can be.
        if (!dash && !std::isdigit(static_cast<unsigned char>(text[i])) && (text[i] < 'A' || text[i] > 'F')) return false;
    }
    return true;
}

// The value must be an array of texts, since both lookups are dereferenced unchecked.
std::vector<std::string> namesOf(const JSONValue& array)
{
    std::vector<std::string> names;
    for (const JSONValue& name : *array.arrayValue()) names.push_back(*name.stringValue());
    return names;
}

class DaemonCoreTest : public DaemonCoreFixture {
public:
    // Built after the base's members, so the audit and grants stores it is given already exist.
    // GoogleTest makes a new fixture for each test, so row counts start from zero.
    DaemonCore core = makeCore(daemonOps());
};

} // namespace

TEST_F(DaemonCoreTest, CatalogueIsInByteOrderAndHoldsEachNameOnce)
{
    EXPECT_EQ(core.catalog(), daemonCatalog);
    // Given no list, the core brings its own operations; without a root too, the two platform ones
    // are left out.
    EXPECT_EQ(DaemonCore(std::nullopt, audit, grants).catalog(),
              (std::vector<std::string>{"daemon.grants.sync", "daemon.info", "fs.readProtectedPath"}));
    // With a root, the operations on the installed platform join.
    EXPECT_EQ(DaemonCore(std::nullopt, audit, grants, folder.path()).catalog(),
              (std::vector<std::string>{"daemon.grants.sync", "daemon.info", "fs.readProtectedPath",
                                        "platform.applyUpdate", "platform.uninstallMachine"}));
    // Byte order: upper case before lower case, and a multi-byte character after both.
    EXPECT_EQ(makeCore({echoOp("b"), echoOp("é"), echoOp("a"), echoOp("B")}).catalog(),
              (std::vector<std::string>{"B", "a", "b", "é"}));
    // The two "a" entries are kept apart by another operation, so comparing neighbours in the
    // order given would not find the repeat.
    EXPECT_THROW(makeCore({echoOp("a"), std::make_shared<InfoOp>(), echoOp("a")}), std::logic_error);
}

TEST_F(DaemonCoreTest, InfoAnswersItsFiveMembersAndLeavesOneOkRow)
{
    const JSONValue reply = answer(core, R"({"op":"daemon.info","args":{},"correlationId":"probe-1"})");
    // An assertion rather than an expectation: on a failed answer "result" would be missing and
    // the lines below would dereference null.
    ASSERT_EQ(reply.find("ok")->boolValue(), true) << MirvaloJSON::encode(reply);
    EXPECT_EQ(reply.find("error"), nullptr);
    const JSONValue& result = *reply.find("result");
    ASSERT_EQ(result.objectValue()->size(), 5u) << MirvaloJSON::encode(result);
    EXPECT_EQ(*result.find("daemonVersion"), JSONValue("0.1.0"));
    EXPECT_EQ(*result.find("protocolVersion"), JSONValue("1.1.0"));
    EXPECT_EQ(*result.find("uid"), JSONValue(getuid()));
    EXPECT_EQ(*result.find("pid"), JSONValue(getpid()));
    // InfoOp is built without arguments and before the core, so this list has to come from the
    // core that runs it.
    EXPECT_EQ(namesOf(*result.find("ops")), core.catalog());

    const std::vector<AuditStore::Entry> entries = rows();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].caller, "unverified:r");
    EXPECT_EQ(entries[0].tool, "daemon.info");
    EXPECT_EQ(entries[0].origin, "xpc");
    EXPECT_EQ(entries[0].outcome, "ok");
    EXPECT_EQ(entries[0].correlationId, "probe-1");
    // Zero is allowed, as a run this short may not span one tick of the clock.
    EXPECT_GE(entries[0].durationMs, 0.0);
}

// Refused in this order: the caller, the operation's name, the grant, the arguments. Each
// refusal leaves one "denied" row that names the caller and the operation as sent.
TEST_F(DaemonCoreTest, RefusalsComeInOrderWithTheirTextsAndOneDeniedRowEach)
{
    // The key is the service id and the value the operations it may run. Ids match exactly:
    // "Granted", "web", the empty id and no id at all are refused below, while "granted" gets past
    // this check and fails on its arguments.
    grants->replace({{"granted", {"fs.readProtectedPath"}}});
    struct Case {
        std::string request;
        DaemonPeerVerdict peer;
        std::string code;
        std::string message;
        std::string caller;
    };
    const auto unverified = DaemonPeerVerdict::unverified("r");
    const auto rejected = DaemonPeerVerdict::rejected("x");
    const std::string required = ": [required] campo requerido ausente";
    const std::string undeclared = ": [additionalProperties] campo no declarado en el schema";
    // Several requests are wrong in two ways, which is what fixes the order. A rejected caller
    // asking for the unknown "nope" gets unauthorizedClient, not unknownOp, and one sending a
    // stray argument to daemon.info gets the same code, not invalidArgs.
    const std::vector<Case> cases{
        {R"({"op":"nope","args":{}})", rejected, "unauthorizedClient", "cliente XPC rechazado: x", "rejected:x"},
        {R"({"op":"daemon.info","args":{"x":1},"serviceId":"web"})", rejected, "unauthorizedClient",
         "cliente XPC rechazado: x", "rejected:x svc:web"},
        {R"({"op":"daemon.nope","args":{}})", unverified, "unknownOp", "op fuera del catálogo: daemon.nope",
         "unverified:r"},
        {R"({"op":"Daemon.info","args":{}})", unverified, "unknownOp", "op fuera del catálogo: Daemon.info",
         "unverified:r"},
        // The grant is looked at before the arguments, which are wrong too.
        {R"({"op":"fs.readProtectedPath","args":{"path":"","x":1}})", unverified, "notGranted",
         "sin concesión para fs.readProtectedPath (servicio: ninguno)", "unverified:r"},
        {R"({"op":"fs.readProtectedPath","args":{"path":"/etc/shadow"},"serviceId":"web"})", unverified,
         "notGranted", "sin concesión para fs.readProtectedPath (servicio: web)", "unverified:r svc:web"},
        {R"({"op":"fs.readProtectedPath","args":{"path":"/etc/shadow"},"serviceId":""})", unverified, "notGranted",
         "sin concesión para fs.readProtectedPath (servicio: )", "unverified:r svc:"},
        {R"({"op":"fs.readProtectedPath","args":{"path":"/etc/shadow"},"serviceId":"Granted"})", unverified,
         "notGranted", "sin concesión para fs.readProtectedPath (servicio: Granted)", "unverified:r svc:Granted"},
        {R"({"op":"fs.readProtectedPath","args":{"path":""},"serviceId":"granted"})", unverified, "invalidArgs",
         "args fuera del schema: $.path: [minLength] largo 0 < mínimo 1", "unverified:r svc:granted"},
        {R"({"op":"daemon.info","args":{"x":1}})", unverified, "invalidArgs", "args fuera del schema: $.x" + undeclared,
         "unverified:r"},
        {R"({"op":"platform.uninstallMachine","args":{"x":1}})", unverified, "invalidArgs",
         "args fuera del schema: $.x" + undeclared, "unverified:r"},
        {R"({"op":"daemon.grants.sync","args":{}})", unverified, "invalidArgs",
         "args fuera del schema: $.grants" + required, "unverified:r"},
        {R"({"op":"daemon.grants.sync","args":{"grants":["web"]}})", unverified, "invalidArgs",
         "args fuera del schema: $.grants: [type] se esperaba object, llegó array", "unverified:r"},
        {R"({"op":"platform.applyUpdate","args":{"action":"install","installedApp":"/opt/M.app","previousPath":"/p"}})",
         unverified, "invalidArgs", "args fuera del schema: $.action: [enum] valor fuera del conjunto admitido (2 opciones)",
         "unverified:r"},
        {R"({"op":"platform.applyUpdate","args":{"action":"swap","installedApp":"/opt/M.app","stagedRoot":"/s"}})",
         unverified, "invalidArgs", "args fuera del schema: $.previousPath" + required, "unverified:r"},
        {R"({"op":"platform.applyUpdate","args":{"appName":""}})", unverified, "invalidArgs",
         "args fuera del schema: $.action" + required + "; $.installedApp" + required + "; $.previousPath" + required
             + "; $.appName: [minLength] largo 0 < mínimo 1",
         "unverified:r"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.request);
        EXPECT_EQ(answer(core, c.request, c.peer), failure(c.code, c.message));
        const std::vector<AuditStore::Entry> entries = rows();
        // Rows pile up over the loop: one after the first case, six after the sixth. A lost or
        // doubled row therefore stops the test at the request that caused it, and back() is the
        // row just written.
        ASSERT_EQ(entries.size(), i + 1);
        EXPECT_EQ(entries.back().caller, c.caller);
        EXPECT_EQ(entries.back().tool, *MirvaloJSON::decode(c.request).find("op")->stringValue());
        EXPECT_EQ(entries.back().origin, "xpc");
        EXPECT_EQ(entries.back().outcome, "denied");
    }
}

// What passes every check reaches the operation with its arguments as sent: a service id plays
// no part for an operation without a grant, "stagedRoot" is not required and a length counts
// characters.
TEST_F(DaemonCoreTest, RequestsThatPassEveryCheckReachTheOperation)
{
    grants->replace({{"granted", {"fs.readProtectedPath"}}});
    struct Case {
        std::string request;
        DaemonPeerVerdict peer;
        std::string caller;
    };
    // The expected caller label joins the verdict and the service id: trusted "T" with service
    // "web" gives "team:T svc:web", and without a service the second half is left out.
    const std::vector<Case> cases{
        {R"({"op":"platform.applyUpdate","args":{"action":"rollback","installedApp":"/opt/M.app","previousPath":"/p"}})",
         DaemonPeerVerdict::trusted("TEAM1"), "team:TEAM1"},
        {R"({"op":"platform.applyUpdate","args":{"action":"swap","installedApp":"é","previousPath":"/p","appName":"é"}})",
         DaemonPeerVerdict::unverified("r"), "unverified:r"},
        {R"({"op":"fs.readProtectedPath","args":{"path":"a/../b"},"serviceId":"granted"})",
         DaemonPeerVerdict::unverified("r"), "unverified:r svc:granted"},
        {R"({"op":"daemon.grants.sync","args":{"grants":{}},"serviceId":"web"})", DaemonPeerVerdict::trusted("T"),
         "team:T svc:web"},
        {R"({"op":"platform.uninstallMachine","args":{}})", DaemonPeerVerdict::unverified("r"), "unverified:r"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.request);
        const JSONValue request = MirvaloJSON::decode(c.request);
        const JSONValue reply = answer(core, c.request, c.peer);
        ASSERT_EQ(reply.find("ok")->boolValue(), true) << MirvaloJSON::encode(reply);
        // The echo operation returns its own name and the arguments it was handed, so equality
        // with the decoded request shows that nothing was dropped or tidied on the way: the path
        // "a/../b" comes back unresolved.
        EXPECT_EQ(*reply.find("result")->find("ran"), *request.find("op"));
        EXPECT_EQ(*reply.find("result")->find("args"), *request.find("args"));
        const std::vector<AuditStore::Entry> entries = rows();
        ASSERT_EQ(entries.size(), i + 1);
        EXPECT_EQ(entries.back().caller, c.caller);
        EXPECT_EQ(entries.back().outcome, "ok");
    }
}

TEST_F(DaemonCoreTest, BytesThatDoNotDecodeAreMalformedAndLeaveNoRow)
{
    const std::string prefix = "request ilegible: ";
    struct Case {
        std::string bytes;
        std::string detail; // empty: the parser's own text
    };
    // The first seven fail in the parser, the rest in reading the members. 1e400 is beyond the
    // largest double, about 1.8e308. In the raw literal \xff stays four characters, an escape JSON
    // does not have, whereas the byte order mark is written in an ordinary literal and is three
    // real bytes. A null "args" counts as missing, not as a wrong type.
    const std::vector<Case> cases{
        {"", ""},
        {"not json", ""},
        {R"({"op":"daemon.info","args":{}} x)", ""},
        {"\xEF\xBB\xBF{\"op\":\"daemon.info\",\"args\":{}}", ""},
        {std::string(600, '[') + std::string(600, ']'), ""},
        {R"({"op":"daemon.info","args":{"s":"\xff"}})", ""},
        {R"({"op":"daemon.info","args":{"n":1e400}})", ""},
        {"null", "se esperaba un objeto"},
        {R"(["daemon.info"])", "se esperaba un objeto"},
        {R"({"op":"daemon.info"})", "args: falta el campo obligatorio"},
        {R"({"op":"daemon.info","args":null})", "args: falta el campo obligatorio"},
        {R"({"args":{}})", "op: falta el campo obligatorio"},
        {R"({"op":7,"args":{}})", "op: se esperaba un texto"},
        {R"({"op":"daemon.info","args":[]})", "args: se esperaba un objeto"},
        {R"({"op":"daemon.info","args":{},"serviceId":5})", "serviceId: se esperaba un texto"},
        {R"({"op":"daemon.info","args":{},"correlationId":{}})", "correlationId: se esperaba un texto"},
    };
    for (const Case& c : cases) {
        // Cut to 60 bytes so that the 1200 brackets of the nesting case do not flood a failure
        // report.
        SCOPED_TRACE(c.bytes.substr(0, 60));
        // The caller is a rejected one, yet the code expected is malformedRequest: decoding comes
        // before the verdict is looked at.
        const JSONValue reply = answer(core, c.bytes, DaemonPeerVerdict::rejected("x"));
        ASSERT_EQ(reply.find("ok")->boolValue(), false);
        EXPECT_EQ(*reply.find("error")->find("code"), JSONValue("malformedRequest"));
        const std::string message = *reply.find("error")->find("message")->stringValue();
        // The parser's wording is not pinned, just that some text follows the prefix.
        if (c.detail.empty()) {
            EXPECT_EQ(message.substr(0, prefix.size()), prefix);
            EXPECT_GT(message.size(), prefix.size());
        } else {
            EXPECT_EQ(message, prefix + c.detail);
        }
    }
    EXPECT_TRUE(rows().empty());
}

// Whatever an operation throws, even what is no error of this system, is its failure: answered
// "opFailed" with a text and an "error" row, and the daemon serves the next request.
TEST_F(DaemonCoreTest, AnyFailureOfAnOperationIsAnsweredAndLeavesAnErrorRow)
{
    // The five failures take different routes: two of the project's own error types, a standard
    // exception whose what() is passed on, bad_alloc with a text of its own, and an int, which no
    // handler for std::exception would catch.
    const DaemonCore failing = makeCore({
        std::make_shared<InfoOp>(),
        failingOp("test.refuses", [] { throw DaemonOpError("x"); }),
        failingOp("test.decoding", [] { throw DecodingError("grants.web[2]", "se esperaba un texto"); }),
        failingOp("test.library", [] { throw std::runtime_error("vector::_M_range_check"); }),
        failingOp("test.memory", [] { throw std::bad_alloc(); }),
        failingOp("test.other", [] { throw 7; }),
    });
    const std::vector<std::pair<std::string, std::string>> cases{
        {"test.refuses", "test.refuses falló: x"},
        {"test.decoding", "test.decoding falló: grants.web[2]: se esperaba un texto"},
        {"test.library", "test.library falló: vector::_M_range_check"},
        {"test.memory", "test.memory falló: memoria insuficiente"},
        {"test.other", "test.other falló: error desconocido"},
    };
    // Each round adds two rows, the failure and then the daemon.info that proves the core still
    // serves, so the count runs 1, 2, 3, 4 and ends at 10.
    std::size_t expectedRows = 0;
    for (const auto& [op, message] : cases) {
        SCOPED_TRACE(op);
        EXPECT_EQ(answer(failing, R"({"op":")" + op + R"(","args":{}})"), failure("opFailed", message));
        ASSERT_EQ(rows().size(), ++expectedRows);
        EXPECT_EQ(rows().back().outcome, "error");
        EXPECT_EQ(rows().back().tool, op);

        EXPECT_EQ(answer(failing, R"({"op":"daemon.info","args":{}})").find("ok")->boolValue(), true);
        ASSERT_EQ(rows().size(), ++expectedRows);
        EXPECT_EQ(rows().back().outcome, "ok");
    }
    // The chain must hold across error and ok rows mixed together.
    EXPECT_TRUE(audit->verifyChain());
}

// The correlation id goes to the row only: a request without one gets a fresh upper-case UUID.
TEST_F(DaemonCoreTest, CorrelationIdsAndCallerLabelsInTheRows)
{
    const auto unprovisioned = DaemonPeerVerdict::unverified("gate SO sin provisionar (sin vendor/teams.json)");
    const std::string first = send(core, R"({"op":"daemon.info","args":{},"serviceId":"web"})", unprovisioned);
    const std::string second = send(core, R"({"op":"daemon.nope","args":{}})", unprovisioned);
    send(core, R"({"op":"daemon.info","args":{},"correlationId":"c-7"})", DaemonPeerVerdict::trusted("ABCDE12345"));
    // Just "ok" and "result": no third member carries the correlation id back.
    EXPECT_EQ(MirvaloJSON::decode(first).objectValue()->size(), 2u) << first;
    // Compared as bytes, which also pins the order of members: "code" before "message" and "error"
    // before "ok".
    EXPECT_EQ(second, R"({"error":{"code":"unknownOp","message":"op fuera del catálogo: daemon.nope"},"ok":false})");

    const std::vector<AuditStore::Entry> entries = rows();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].caller, "unverified:gate SO sin provisionar (sin vendor/teams.json) svc:web");
    EXPECT_EQ(entries[1].caller, "unverified:gate SO sin provisionar (sin vendor/teams.json)");
    EXPECT_EQ(entries[2].caller, "team:ABCDE12345");
    EXPECT_TRUE(isUpperCaseUUID(entries[0].correlationId)) << entries[0].correlationId;
    EXPECT_TRUE(isUpperCaseUUID(entries[1].correlationId)) << entries[1].correlationId;
    EXPECT_NE(entries[0].correlationId, entries[1].correlationId);
    EXPECT_EQ(entries[2].correlationId, "c-7");
    // The generated id must not appear anywhere in the answer, not even inside a text.
    EXPECT_EQ(first.find(entries[0].correlationId), std::string::npos);
}

// Requests from many threads at once: every one answered, one row each, one unbroken chain.
TEST_F(DaemonCoreTest, ConcurrentRequestsLeaveOneIntactChain)
{
    constexpr int threads = 8;
    constexpr int perThread = 25;
    // One request for each way out: an ok run, an unknown operation, wrong arguments and a missing
    // grant.
    const std::vector<std::string> requests{R"({"op":"daemon.info","args":{}})", R"({"op":"nope","args":{}})",
                                            R"({"op":"daemon.info","args":{"x":1}})",
                                            R"({"op":"fs.readProtectedPath","args":{"path":"/x"}})"};
    std::vector<std::thread> senders;
    // Each thread counts in its own element, so no lock is needed; the vector is sized beforehand
    // and does not move while they run.
    std::vector<int> answered(threads, 0);
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // The thread number shifts the start, so the threads send different requests at
                // the same time: thread 3 at step 7 takes index 10 % 4 = 2, the one with wrong
                // arguments.
                const std::string request = requests[(t + i) % requests.size()];
                // The closing brace is cut off and the id added in its place, so "nope" from
                // thread 1 at step 0 ends in ,"correlationId":"1-0"}. The pair is unique over the
                // whole test.
                const std::string reply = loop.runToCompletion(core.handleEncoded(
                    request.substr(0, request.size() - 1) + R"(,"correlationId":")" + std::to_string(t) + "-"
                        + std::to_string(i) + "\"}",
                    DaemonPeerVerdict::unverified("r")));
                if (!reply.empty()) ++answered[t];
            }
        });
    }
    // The joins come before the counts are read; until then the threads may still be writing them.
    for (std::thread& sender : senders) sender.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(answered[t], perThread);

    const std::vector<AuditStore::Entry> entries = rows();
    EXPECT_EQ(entries.size(), std::size_t(threads * perThread));
    std::set<std::string> ids;
    for (const AuditStore::Entry& entry : entries) ids.insert(entry.correlationId);
    // 8 × 25 = 200 different ids in 200 rows: no request was written twice, and none under
    // another's id.
    EXPECT_EQ(ids.size(), std::size_t(threads * perThread));
    EXPECT_TRUE(audit->verifyChain());
}

// Each request is its own task: a quick one is answered while a slow one still runs, and the
// rows come in the order of the decisions.
TEST_F(DaemonCoreTest, QuickRequestEndsDuringSlowOne)
{
    // The operation captures a copy, and setting this one releases it, so copies share one state.
    OneShot<void> release;
    const DaemonCore slowCore = makeCore({std::make_shared<InfoOp>(),
                                          std::make_shared<TestOp>("test.slow", SchemaNode{}, false,
                                              [release](JSONValue::Object, DaemonOpContext) -> Awaitable<JSONValue> {
                                                  // After this wait the coroutine still uses its
                                                  // lambda's captures, which live in the operation, so
                                                  // slowCore has to outlive the task.
                                                  co_await release.wait();
                                                  co_return JSONValue("despacio");
                                              })});
    Task<std::string> slow = spawn(loop.executor(), slowCore.handleEncoded(R"({"op":"test.slow","args":{}})",
                                                                           DaemonPeerVerdict::unverified("r")));
    // This blocks until daemon.info is answered. If requests were queued behind one another it
    // would hang here, because the release comes later.
    EXPECT_EQ(answer(slowCore, R"({"op":"daemon.info","args":{}})").find("ok")->boolValue(), true);
    EXPECT_FALSE(slow.isDone());
    // Must come before the wait below, which would otherwise not end.
    release.setValue();
    EXPECT_EQ(run(slow.wait()), R"({"ok":true,"result":"despacio"})");
    const std::vector<AuditStore::Entry> entries = rows();
    ASSERT_EQ(entries.size(), 2u);
    // The slow request was sent first but its row is second: a row is written when the outcome is
    // known, not on arrival.
    EXPECT_EQ(entries[0].tool, "daemon.info");
    EXPECT_EQ(entries[1].tool, "test.slow");
    EXPECT_GE(entries[1].durationMs, entries[0].durationMs);
}

// A result JSON cannot carry is answered with empty bytes; the run itself is in the chain.
TEST_F(DaemonCoreTest, AnswerThatCannotBeEncodedIsEmptyBytes)
{
    const DaemonCore nanCore = makeCore({std::make_shared<TestOp>("test.nan", SchemaNode{}, false,
        [](JSONValue::Object, DaemonOpContext) -> Awaitable<JSONValue> {
            co_return JSONValue(std::numeric_limits<double>::quiet_NaN());
        })});
    // Read with send(), as the decoding helper could not parse empty bytes.
    EXPECT_EQ(send(nanCore, R"({"op":"test.nan","args":{}})"), "");
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].outcome, "ok");
}

// A row the database refuses is logged at error level by the store, and the caller is answered
// as if nothing had happened.
TEST_F(DaemonCoreTest, RowThatCannotBeStoredIsLoggedAndTheAnswerStands)
{
    // The store shares this connection, so its next insert finds no table. Without the drop the
    // rest would prove nothing, hence the assertion.
    ASSERT_TRUE(db->exec("DROP TABLE audit;"));
    EXPECT_EQ(answer(core, R"({"op":"daemon.info","args":{}})").find("ok")->boolValue(), true);
    // The fixture's logger feeds this list and was handed to the audit store, so the one line in
    // it is the store's.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(" error net.kelvandor.mirvalo.daemon: "), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("no se pudo guardar el registro de auditoría"), std::string::npos) << logged[0];
}

// A request packed with stray members is answered with the first findings and their count, not
// with an answer as large as everything it sent.
TEST_F(DaemonCoreTest, ManyFindingsAreCountedNotAllListed)
{
    std::string args;
    // The names run from m1000 to m1999, all with four digits, so their byte order is also their
    // numeric order and the findings listed first can be foretold.
    for (int i = 0; i < 1000; ++i) args += (i ? "," : "") + ("\"m" + std::to_string(1000 + i) + "\":0");
    const JSONValue reply = answer(core, R"({"op":"daemon.info","args":{)" + args + "}}");
    const std::string message = *reply.find("error")->find("message")->stringValue();
    const std::string undeclared = ": [additionalProperties] campo no declarado en el schema";
    const std::string first = "args fuera del schema: $.m1000" + undeclared + "; ";
    // The list stops after 64 findings, m1000 to m1063, which leaves 1000 - 64 = 936 to be
    // counted.
    const std::string last = "$.m1063" + undeclared + "; … y 936 más";
    EXPECT_EQ(message.substr(0, first.size()), first);
    // Without this a shorter message would make the subtraction below wrap round and substr throw.
    ASSERT_GE(message.size(), last.size());
    EXPECT_EQ(message.substr(message.size() - last.size()), last);
    EXPECT_EQ(message.find("$.m1064"), std::string::npos);
}

// A request whose task is cancelled while its operation waits still ends as every other: the
// operation fails, its row is written and the answer made.
TEST_F(DaemonCoreTest, CancelledRequestIsStillAnsweredAndAudited)
{
    // Nothing sets this one, so cancellation is the sole way out of the wait.
    OneShot<void> never;
    const DaemonCore slowCore = makeCore({std::make_shared<TestOp>("test.slow", SchemaNode{}, false,
        [never](JSONValue::Object, DaemonOpContext) -> Awaitable<JSONValue> {
            co_await never.wait();
            co_return JSONValue();
        })});
    Task<std::string> request = spawn(loop.executor(), slowCore.handleEncoded(R"({"op":"test.slow","args":{}})",
                                                                              DaemonPeerVerdict::unverified("r")));
    request.cancel();
    // The cancelled task still yields its answer instead of throwing: the cancellation reaches the
    // operation's wait, and the core turns it into an ordinary opFailed.
    EXPECT_EQ(MirvaloJSON::decode(run(request.wait())), failure("opFailed", "test.slow falló: cancelado"));
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].outcome, "error");
}
