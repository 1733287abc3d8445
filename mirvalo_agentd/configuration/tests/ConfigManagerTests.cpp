// The configuration manager on a real configuration folder: layers, epochs, provenance, the
// x-risk rule, the schema check and the files a change leaves.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/Task.h"
#include "mirvalo_agentd/configuration/ConfigDocument.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"
#include "tests/support/JSONText.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::TemporaryFolder;
using testsupport::readFile;
using testsupport::writeFile;
using testsupport::json;
namespace fs = std::filesystem;

namespace {

// {"health": {"intervalSeconds": seconds}}: a change every origin may make.
JSONValue interval(int seconds)
{
    // std::to_string of an int writes no fraction, so the value parses as a JSON integer, which
    // the schema's type rule demands; 10.5 in the same place is refused further down.
    return json(R"({"health": {"intervalSeconds": )" + std::to_string(seconds) + "}}");
}

// How an operation failed, taken where it ends, on the loop: the exception itself does not
// cross to the test's thread.
struct Failure {
    std::string description;
    std::optional<JSONRPCError> rpcError; // only for a ConfigError
    // Set only for a SystemError. It lets a test tell a failed disk operation from a refusal,
    // which carries an rpcError instead.
    bool systemError = false;
};

// Awaits the operation inside the try block, so that what it throws surfaces at the co_await and
// is turned into a plain value there. The operation's own result is dropped, and success gives
// nullopt. An exception of a type other than the two caught here passes through to the caller.
template <class T>
Awaitable<std::optional<Failure>> failureOf(Awaitable<T> operation)
{
    try {
        co_await std::move(operation);
        co_return std::nullopt;
    } catch (const ConfigError& error) {
        co_return Failure{error.description(), error.rpcError()};
    } catch (const SystemError& error) {
        co_return Failure{error.description(), std::nullopt, true};
    }
}

// Documents are compared as text. The expected strings must therefore be in the encoder's form:
// members sorted by name and no spaces, whatever order the patch was written in.
std::string canonical(const JSONValue& value)
{
    return MirvaloJSON::encode(value);
}

// The bytes of a file, "<none>" when it does not exist, "<folder>" for a folder.
std::string bytesOf(const fs::path& file)
{
    // The folder test comes first because fs::exists is also true for a folder, and readFile would
    // then be asked for the bytes of something that is not a file.
    if (fs::is_directory(file)) return "<folder>";
    return fs::exists(file) ? readFile(file) : "<none>";
}

// Gives each test its own temporary folder, a loop to run coroutines on and the captured log. The
// tests drive the manager through run, which waits for a call to end, so the files can be
// inspected right after it.
class ConfigManagerTest : public testsupport::LoopFixture {
protected:
    // A manager on `directory` (the test's "config" folder when none) with "platform"
    // registered, and "svc" without a schema.
    std::shared_ptr<ConfigManager> makeManager(const fs::path& directory = {})
    {
        const fs::path where = directory.empty() ? config : directory;
        // An existing folder is accepted. A test can thus put layer or meta files in place before
        // the manager starts, or make a second manager on the same folder to imitate a restart.
        fs::create_directories(where);
        Logger logger("net.kelvandor.mirvalo.agentd", "mirvalo_agentd");
        // Only the manager's strand logs, and the test reads the lines after its calls.
        logger.setSink([lines = logLines](std::string_view line) { lines->emplace_back(line); });
        auto manager = std::make_shared<ConfigManager>(loop.executor(), where, logger);
        // Registration is what loads a subject's epoch from its meta file, so a test that wants a
        // starting epoch must write that file before this point or register the subject again.
        run(manager->registerSubject("platform", PlatformConfigSchema::schema()));
        run(manager->registerSubject("svc", std::nullopt));
        return manager;
    }

    std::int64_t epochOf(ConfigManager& manager, const std::string& id)
    {
        // An id that is not registered gives -1, which cannot be mistaken for the 0 of a
        // registered subject that has not changed yet.
        const auto epochs = run(manager.currentEpochs());
        const auto found = epochs.find(id);
        return found == epochs.end() ? -1 : found->second;
    }

    // The error an apply ends with, as the bus would report it; nothing when it applied.
    std::optional<JSONRPCError> refusalOf(ConfigManager& manager, const std::string& id, const JSONValue& patch,
        ConfigOrigin origin)
    {
        const auto failure = run(failureOf(manager.apply(id, patch, origin)));
        // A failure without an rpcError is a disk error, which no caller of this helper expects.
        // It is reported as a test failure here, since the nullopt returned below would otherwise
        // read as "applied".
        if (failure && !failure->rpcError) ADD_FAILURE() << failure->description;
        return failure ? failure->rpcError : std::nullopt;
    }

    // Members are initialised in the order they are declared, and config is built from folder, so
    // folder has to stay first.
    TemporaryFolder folder;
    fs::path config = folder / "config";
    // Shared because the logger's sink keeps its own reference: the lines stay alive for as long
    // as a copy of that sink does, even beyond the fixture's own pointer.
    std::shared_ptr<std::vector<std::string>> logLines = std::make_shared<std::vector<std::string>>();
};

} // namespace

// ---- Pieces --------------------------------------------------------------------------------

TEST(PlatformConfigSchema, EveryPropertyIsDocumentedAndTheDefaultsAreThePlatforms)
{
    const SchemaNode& schema = PlatformConfigSchema::schema();
    EXPECT_TRUE(schema.configDocumentationViolations("$").empty());
    EXPECT_EQ(canonical(ConfigDocument::defaults(&schema)),
        R"({"health":{"intervalSeconds":10},"updates":{"channel":"estable","owner":"platform",)"
        R"("windowEnd":"06:00","windowStart":"02:00"}})");
}

TEST(ConfigDocument, DefaultsTakeADefaultWholeAndKeepOnlyNonEmptyObjects)
{
    // "whole" has a default of its own, so the default 2 of its property "y" is not merged in.
    // "empty", "bare" and "noDefault" yield nothing and leave no member behind. "odd" keeps a text
    // default under an integer type: defaults are collected without being checked against the
    // schema.
    const SchemaNode schema = SchemaNode::decode(MirvaloJSON::parse(R"({"type": "object", "properties": {
        "whole": {"type": "object", "default": {"x": 1},
                  "properties": {"y": {"type": "integer", "default": 2}}},
        "nested": {"type": "object", "properties": {"a": {"type": "string", "default": "s"},
                                                    "empty": {"type": "object", "properties": {}}}},
        "bare": {"type": "object"},
        "noDefault": {"type": "string"},
        "odd": {"type": "integer", "default": "texto"}}})"));
    EXPECT_EQ(canonical(ConfigDocument::defaults(&schema)), R"({"nested":{"a":"s"},"odd":"texto","whole":{"x":1}})");
    EXPECT_EQ(canonical(ConfigDocument::defaults(nullptr)), "{}");
}

TEST(ConfigOrigin, OnlyTheThreeRawValues)
{
    for (const ConfigOrigin origin : {ConfigOrigin::ui, ConfigOrigin::cc, ConfigOrigin::agent}) {
        EXPECT_EQ(configOriginFromRawValue(rawValue(origin)), origin);
    }
    // The match is exact, with no folding of case and no trimming: "UI" and "agent " with its
    // trailing space are both refused. "local" names a layer, not an origin.
    for (const char* text : {"UI", "", "local", "agent "}) EXPECT_EQ(configOriginFromRawValue(text), std::nullopt);
}

// ---- Epochs and files ----------------------------------------------------------------------

TEST_F(ConfigManagerTest, TheTwoChangeExampleLeavesTheseBytes)
{
    auto manager = makeManager();
    // A ui change is written to the local layer. The diff is taken between the effective documents
    // before and after, so it holds just the channel and none of the untouched defaults.
    const auto first = run(manager->apply("platform", json(R"({"updates": {"channel": "beta"}})"), ConfigOrigin::ui));
    EXPECT_EQ(first.epoch, 1);
    EXPECT_EQ(canonical(first.diff), R"({"updates":{"channel":"beta"}})");
    EXPECT_FALSE(first.restartRequired);
    const auto second =
        run(manager->apply("platform", interval(30), ConfigOrigin::ui));
    EXPECT_EQ(second.epoch, 2);
    EXPECT_EQ(canonical(second.diff), R"({"health":{"intervalSeconds":30}})");

    // The layer file holds what was changed and no defaults. Its backup is the content before the
    // second change, with the channel but not yet the interval; the meta file and its backup are
    // one epoch apart in the same way.
    EXPECT_EQ(bytesOf(config / "platform.local.json"),
        R"({"health":{"intervalSeconds":30},"updates":{"channel":"beta"}})");
    EXPECT_EQ(bytesOf(config / "platform.local.json.bak"), R"({"updates":{"channel":"beta"}})");
    EXPECT_EQ(bytesOf(config / "platform.meta.json"), R"({"epoch":2})");
    EXPECT_EQ(bytesOf(config / "platform.meta.json.bak"), R"({"epoch":1})");
    // The remote layer belongs to the cc origin, which made no change here, so its file was not
    // created. The temporary file of the local layer is gone as well once the write is complete.
    EXPECT_FALSE(fs::exists(config / "platform.remote.json"));
    EXPECT_FALSE(fs::exists(config / ".platform.local.json.tmp"));

    const std::vector<std::string> lines = *logLines;
    // Exactly two lines, one per change: registering the subjects logs nothing. The start of a
    // line is left out of the comparison below, which searches for the part from the level
    // onwards.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(" info net.kelvandor.mirvalo.agentd: epoch=2 origin=ui paths=$.health.intervalSeconds "
                            "subject=platform [mirvalo_agentd] config aplicada"),
        std::string::npos)
        << lines[1];

    // A third change; then the epoch survives re-registration and a new manager.
    EXPECT_EQ(run(manager->apply("platform", json("{}"), ConfigOrigin::agent)).epoch, 3);
    // Registering again must not reset the count. The second manager starts from the same folder
    // and finds epoch 3 in platform.meta.json, and its next change gives 4. For svc there is no
    // meta file yet, hence 0.
    run(manager->registerSubject("platform", PlatformConfigSchema::schema()));
    EXPECT_EQ(epochOf(*manager, "platform"), 3);
    auto restarted = makeManager();
    EXPECT_EQ(epochOf(*restarted, "platform"), 3);
    EXPECT_EQ(epochOf(*restarted, "svc"), 0);
    EXPECT_EQ(run(restarted->apply("platform", json("{}"), ConfigOrigin::ui)).epoch, 4);
}

TEST_F(ConfigManagerTest, TheEpochComesFromAMetaFileOfIntegersOnly)
{
    // No meta means that no file is written. The epoch is the one a fresh manager reports after
    // registration; a meta file it cannot use gives 0 and does not make registration fail.
    struct Case {
        std::optional<std::string> meta;
        std::int64_t epoch;
    };
    // The file counts only as an object whose members are all integers. 7.0 is accepted as 7, and
    // an extra integer member is ignored, but one text member such as "note" voids the file even
    // though its epoch is good. The largest 64-bit signed value is accepted; one more does not fit
    // and gives 0.
    const Case cases[] = {
        {R"({"epoch": 7})", 7},
        {R"({"epoch": 7.0})", 7},
        {R"({"epoch": "7"})", 0},
        {R"({"epoch": 7, "note": "x"})", 0},
        {R"({"epoch": 7, "other": 3})", 7},
        {R"({"epoch": 7.5})", 0},
        {R"({"epoch": null})", 0},
        {R"({"other": 7})", 0},
        {R"([7])", 0},
        {R"(7)", 0},
        {"no es JSON", 0},
        {"", 0},
        {R"({"epoch": 9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
        {R"({"epoch": 9223372036854775808})", 0},
        {std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meta.value_or("<none>"));
        // Each case starts from an empty folder, so that a meta file from the case before cannot
        // supply the epoch. The new one has to be there before makeManager, which reads it on
        // registration.
        fs::remove_all(config);
        fs::create_directories(config);
        if (c.meta) writeFile(config / "platform.meta.json", *c.meta);
        auto manager = makeManager();
        EXPECT_EQ(epochOf(*manager, "platform"), c.epoch);
    }
}

TEST_F(ConfigManagerTest, TheEpochIsWrittenFromTheIntegerAndNeverOverflows)
{
    // Beyond 2^53 a double could not tell the next epoch from this one.
    writeFile(config / "platform.meta.json", R"({"epoch":9007199254740993})");
    auto manager = makeManager();
    // 9007199254740993 is 2^53 + 1, which a double rounds to 9007199254740992. Had the epoch
    // passed through a double, the next one would have come out as 9007199254740993 again, the
    // number already in use.
    EXPECT_EQ(run(manager->apply("platform", json("{}"), ConfigOrigin::ui)).epoch, 9007199254740994);
    EXPECT_EQ(bytesOf(config / "platform.meta.json"), R"({"epoch":9007199254740994})");

    const std::string largest = R"({"epoch":9223372036854775807})";
    writeFile(config / "platform.meta.json", largest);
    // Makes the running manager read the meta file again, so that the epoch it holds becomes the
    // largest one.
    run(manager->registerSubject("platform", PlatformConfigSchema::schema()));
    const std::string local = bytesOf(config / "platform.local.json");
    // The next epoch cannot be represented, so the change is refused before either file is
    // written: the meta file and the local layer both keep their bytes, and the epoch stays at the
    // maximum instead of wrapping round to a negative number.
    const auto refusal = refusalOf(*manager, "platform", interval(30), ConfigOrigin::ui);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code(), -32603);
    EXPECT_EQ(refusal->message(), "epoch de config en el máximo, no admite más cambios: platform");
    EXPECT_EQ(bytesOf(config / "platform.meta.json"), largest);
    EXPECT_EQ(bytesOf(config / "platform.local.json"), local);
    EXPECT_EQ(epochOf(*manager, "platform"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(ConfigManagerTest, AChangeThatAltersNothingStillWritesAndCounts)
{
    auto manager = makeManager();
    // Remote over local: the local layer takes the value, the effective one stays.
    writeFile(config / "platform.remote.json", R"({"updates": {"channel": "canary"}})");
    // The remote file was written after registration and still counts, because the layers are read
    // from disk when a call needs them. The effective channel is "canary" before and after, so the
    // diff is empty, yet the local layer takes "beta" and the epoch moves to 1.
    const auto hidden = run(manager->apply("platform", json(R"({"updates": {"channel": "beta"}})"), ConfigOrigin::ui));
    EXPECT_EQ(hidden.epoch, 1);
    EXPECT_EQ(canonical(hidden.diff), "{}");
    EXPECT_EQ(bytesOf(config / "platform.local.json"), R"({"updates":{"channel":"beta"}})");
    EXPECT_EQ(canonical(*run(manager->effective("platform")).find("updates")->find("channel")), R"("canary")");

    // The empty patch writes both files all the same.
    const auto empty = run(manager->apply("svc", json("{}"), ConfigOrigin::agent));
    // Each subject has its own count: this is the first change of svc, whatever platform has
    // reached.
    EXPECT_EQ(empty.epoch, 1);
    EXPECT_EQ(canonical(empty.diff), "{}");
    EXPECT_EQ(bytesOf(config / "svc.local.json"), "{}");
    EXPECT_EQ(bytesOf(config / "svc.meta.json"), R"({"epoch":1})");

    // A null removes the key from the layer; the diff shows what takes its place.
    fs::remove(config / "platform.remote.json");
    // With the remote file gone the effective channel was "beta" from the local layer. Removing it
    // there uncovers the schema default, so the diff says "estable" and not null. The "updates"
    // object stays in the file although it is now empty.
    const auto removed = run(manager->apply("platform", json(R"({"updates": {"channel": null}})"), ConfigOrigin::ui));
    EXPECT_EQ(removed.epoch, 2);
    EXPECT_EQ(canonical(removed.diff), R"({"updates":{"channel":"estable"}})");
    EXPECT_EQ(bytesOf(config / "platform.local.json"), R"({"updates":{}})");
}

TEST_F(ConfigManagerTest, ASubjectWithoutSchemaTakesAnyPatch)
{
    auto manager = makeManager();
    // Without a schema there is no risk to look up, so even the agent may write. The agent and ui
    // changes land in the local layer and the cc change in the remote one, which makes three
    // epochs.
    for (const ConfigOrigin origin : {ConfigOrigin::agent, ConfigOrigin::cc, ConfigOrigin::ui}) {
        EXPECT_EQ(refusalOf(*manager, "svc", json(R"({"anything": {"deep": [1, 2]}})"), origin), std::nullopt);
    }
    // A patch that is not an object replaces the origin's layer whole: the local file becomes just
    // 5, while the remote file keeps its object. This is the fourth change, hence epoch 4 below.
    EXPECT_EQ(refusalOf(*manager, "svc", json("5"), ConfigOrigin::agent), std::nullopt);
    EXPECT_EQ(bytesOf(config / "svc.local.json"), "5");
    EXPECT_EQ(bytesOf(config / "svc.remote.json"), R"({"anything":{"deep":[1,2]}})");
    EXPECT_EQ(epochOf(*manager, "svc"), 4);
    // A list is not an object either, so the one path it touches is the root, "$".
    EXPECT_EQ(canonical(run(manager->validate("svc", json("[]"), ConfigOrigin::agent))),
        R"({"affectedPaths":["$"],"valid":true})");
}

// ---- Reads ---------------------------------------------------------------------------------

TEST_F(ConfigManagerTest, EffectiveDocumentAndProvenance)
{
    // The layer files as text, with nullopt for no file, and the two results expected from them:
    // the merged document, and for each of its leaves the layer it came from.
    struct Case {
        std::string what;
        std::optional<std::string> local;
        std::optional<std::string> remote;
        std::string effective;
        std::string provenance;
    };
    const std::string defaultUpdates =
        R"("updates":{"channel":"estable","owner":"platform","windowEnd":"06:00","windowStart":"02:00"})";
    // Kept apart because several cases end with it. The dotted key case drops its opening brace
    // with substr(1), to put one more entry in front of the five defaults.
    const std::string allDefault = R"({"$.health.intervalSeconds":"default","$.updates.channel":"default",)"
                                   R"("$.updates.owner":"default","$.updates.windowEnd":"default",)"
                                   R"("$.updates.windowStart":"default"})";
    // Defaults lie at the bottom, local goes over them and remote over local. A null in a layer
    // removes what lies below it, so "owner" vanishes from both results. An empty object has no
    // leaf and hence no provenance. The path of "a.b" reads like a member b inside a, and its
    // origin is given as unknown. A remote 5 replaces everything, whereas a local 5 is replaced in
    // turn by the missing remote layer, which counts as an empty object.
    const Case cases[] = {
        {"defaults only", std::nullopt, std::nullopt, R"({"health":{"intervalSeconds":10},)" + defaultUpdates + "}",
            allDefault},
        {"both layers", R"({"updates": {"channel": "beta"}})", R"({"updates": {"owner": "mdm"}})",
            R"({"health":{"intervalSeconds":10},)"
            R"("updates":{"channel":"beta","owner":"mdm","windowEnd":"06:00","windowStart":"02:00"}})",
            R"({"$.health.intervalSeconds":"default","$.updates.channel":"local","$.updates.owner":"remote",)"
            R"("$.updates.windowEnd":"default","$.updates.windowStart":"default"})"},
        {"the same path in both", R"({"updates": {"channel": "beta"}})", R"({"updates": {"channel": "canary"}})",
            R"({"health":{"intervalSeconds":10},)"
            R"("updates":{"channel":"canary","owner":"platform","windowEnd":"06:00","windowStart":"02:00"}})",
            R"({"$.health.intervalSeconds":"default","$.updates.channel":"remote","$.updates.owner":"default",)"
            R"("$.updates.windowEnd":"default","$.updates.windowStart":"default"})"},
        {"a hand-edited null", R"({"updates": {"owner": null}})", std::nullopt,
            R"({"health":{"intervalSeconds":10},)"
            R"("updates":{"channel":"estable","windowEnd":"06:00","windowStart":"02:00"}})",
            R"({"$.health.intervalSeconds":"default","$.updates.channel":"default",)"
            R"("$.updates.windowEnd":"default","$.updates.windowStart":"default"})"},
        {"an empty object", R"({"extra": {}})", std::nullopt,
            R"({"extra":{},"health":{"intervalSeconds":10},)" + defaultUpdates + "}", allDefault},
        {"a dotted key", std::nullopt, R"({"a.b": 1})",
            R"({"a.b":1,"health":{"intervalSeconds":10},)" + defaultUpdates + "}",
            R"({"$.a.b":"unknown",)" + allDefault.substr(1)},
        {"remote 5", std::nullopt, "5", "5", R"({"$":"remote"})"},
        {"local 5", "5", std::nullopt, "{}", "{}"},
        {"invalid JSON counts as absent", "{no", "[1,", R"({"health":{"intervalSeconds":10},)" + defaultUpdates + "}",
            allDefault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(config);
        fs::create_directories(config);
        if (c.local) writeFile(config / "platform.local.json", *c.local);
        if (c.remote) writeFile(config / "platform.remote.json", *c.remote);
        auto manager = makeManager();
        // The second read must carry the very document the first one returns. Its epoch is 0
        // because no case writes a meta file.
        EXPECT_EQ(canonical(run(manager->effective("platform"))), c.effective);
        EXPECT_EQ(canonical(run(manager->effectiveWithProvenance("platform"))),
            R"({"effective":)" + c.effective + R"(,"epoch":0,"provenance":)" + c.provenance + "}");
    }
}

TEST_F(ConfigManagerTest, UnknownSubjects)
{
    auto manager = makeManager();
    // A registered subject with no schema and no files is a valid, empty one. It is the contrast
    // to "nope" below, which fails.
    EXPECT_EQ(canonical(run(manager->effectiveWithProvenance("svc"))), R"({"effective":{},"epoch":0,"provenance":{}})");
    // The two reads have the same signature, so one loop can call both through member pointers and
    // hold them to the same error.
    for (auto read : {&ConfigManager::effective, &ConfigManager::effectiveWithProvenance}) {
        const auto failure = run(failureOf(((*manager).*read)("nope")));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->rpcError, JSONRPCError(-32602, "sujeto de config desconocido: nope"));
    }
    EXPECT_EQ(refusalOf(*manager, "nope", json("{}"), ConfigOrigin::ui),
        JSONRPCError(-32602, "sujeto de config desconocido: nope"));
    // Unlike apply and the reads, validate does not throw here: it returns the error inside its
    // result, with valid false. An error without data is written with an explicit null.
    EXPECT_EQ(canonical(run(manager->validate("nope", json("{}"), ConfigOrigin::ui))),
        R"({"error":{"code":-32602,"data":null,"message":"sujeto de config desconocido: nope"},"valid":false})");
    // The failed calls must not have registered "nope" on the way, nor left files for it.
    EXPECT_EQ(run(manager->currentEpochs()), (std::map<std::string, std::int64_t>{{"platform", 0}, {"svc", 0}}));
    EXPECT_FALSE(fs::exists(config / "nope.local.json"));
    EXPECT_FALSE(fs::exists(config / "nope.meta.json"));
}

// ---- The check -----------------------------------------------------------------------------

TEST_F(ConfigManagerTest, RiskAndSchemaOverEveryOrigin)
{
    // One patch against the platform schema, tried first as a dry run and then for real. A case
    // with an error must leave the disk and the epoch alone; a case without one must apply as the
    // first change.
    struct Case {
        std::string patch;
        ConfigOrigin origin;
        std::optional<std::string> error; // the canonical JSON-RPC error; none: applied
        std::string local = {};           // the layers before the change; empty: no file
        std::string remote = {};
    };
    // Builds the whole expected error in canonical form. Origin, path and risk appear twice, once
    // as data for programs and once inside the message.
    const auto denied = [](const char* origin, const char* path, const char* risk) {
        return std::string(R"({"code":-32001,"data":{"origin":")") + origin + R"(","path":")" + path + R"(","risk":")" +
            risk + R"("},"message":"x-risk: el origen ')" + origin + "' no puede tocar '" + path + "' (riesgo " + risk +
            ")\"}";
    };
    // Expects exactly one violation, whose message is also repeated in the error's own message.
    // The text is pasted into JSON as it is, so whatever needs escaping must arrive here already
    // escaped.
    const auto invalid = [](const std::string& path, const std::string& rule, const std::string& message) {
        return R"({"code":-32007,"data":{"violations":[{"message":")" + message + R"(","path":")" + path +
            R"(","rule":")" + rule + R"("}]},"message":"config inválida: )" + path + ": [" + rule + "] " + message +
            R"("})";
    };
    // As the canonical writer escapes it: "/" becomes "\/".
    const std::string pattern = R"(no coincide con \/^([01][0-9]|2[0-3]):[0-5][0-9]$\/)";
    using enum ConfigOrigin;
    // Risk is judged before the schema: 5 for "updates" breaks its type as well, but agent and cc
    // get the risk error. Where the risk passes, as with 5 for "health", the schema refuses. When
    // several paths are touched the first in name order is named, so "channel" comes before
    // "owner" although the patch lists them the other way. For the interval 1 and 3600 pass, while
    // 0 and 3601 do not.
    const Case cases[] = {
        // The Parts' patches.
        {R"({"updates": {"owner": "mdm"}})", ui, std::nullopt},
        {R"({"updates": {"owner": "mdm"}})", cc, denied("cc", "$.updates.owner", "dangerous")},
        {R"({"updates": {"owner": "mdm"}})", agent, denied("agent", "$.updates.owner", "dangerous")},
        {R"({"updates": {"channel": "beta"}})", ui, std::nullopt},
        {R"({"updates": {"channel": "beta"}})", cc, std::nullopt},
        {R"({"updates": {"channel": "beta"}})", agent, denied("agent", "$.updates.channel", "disruptive")},
        {R"({"health": {"intervalSeconds": 30}})", agent, std::nullopt},
        {R"({"health": {"intervalSeconds": 0}})", cc,
            invalid("$.health.intervalSeconds", "minimum", "0.0 < mínimo 1.0")},
        {R"({"health": {"intervalSeconds": 3601}})", agent,
            invalid("$.health.intervalSeconds", "maximum", "3601.0 > máximo 3600.0")},
        {R"({"health": {"intervalSeconds": 10.5}})", ui,
            invalid("$.health.intervalSeconds", "type", "se esperaba integer, llegó number")},
        {R"({"health": {"intervalSeconds": 1}})", ui, std::nullopt},
        {R"({"health": {"intervalSeconds": 3600}})", ui, std::nullopt},
        {R"({"foo": 1})", ui, std::nullopt},
        {R"({"foo": 1})", cc, denied("cc", "$.foo", "dangerous")},
        {R"({"foo": 1})", agent, denied("agent", "$.foo", "dangerous")},
        // The missing remote layer, an object, takes the place of the number: nothing to refuse.
        {"5", ui, std::nullopt},
        {"5", cc, denied("cc", "$", "dangerous")},
        {"5", agent, denied("agent", "$", "dangerous")},
        {R"({"updates": {"owner": "x"}})", ui,
            invalid("$.updates.owner", "enum", "valor fuera del conjunto admitido (3 opciones)")},
        {R"({"updates": {"owner": "mdm", "channel": "beta"}})", agent,
            denied("agent", "$.updates.channel", "disruptive")},
        {"{}", agent, std::nullopt},
        {R"({"updates": {}})", agent, std::nullopt},
        // Subtrees: a value replaces everything below; null removes what the origin's layer holds.
        {R"({"updates": 5})", agent, denied("agent", "$.updates", "dangerous")},
        {R"({"updates": 5})", cc, denied("cc", "$.updates", "dangerous")},
        {R"({"updates": null})", agent, denied("agent", "$.updates", "dangerous"), R"({"updates": {"owner": "mdm"}})"},
        {R"({"updates": null})", agent, denied("agent", "$.updates", "disruptive"),
            R"({"updates": {"channel": "beta"}})"},
        {R"({"updates": null})", agent, std::nullopt, R"({"updates": {"windowStart": "03:00"}})"},
        {R"({"updates": null})", agent, std::nullopt},
        {R"({"updates": null})", agent, denied("agent", "$.updates", "dangerous"), R"({"updates": {"extra": 1}})"},
        {R"({"health": null})", agent, std::nullopt, R"({"health": {"intervalSeconds": 30}})"},
        {R"({"health": 5})", agent, invalid("$.health", "type", "se esperaba object, llegó integer")},
        {R"({"updates": null})", cc, std::nullopt, R"({"updates": {"owner": "mdm"}})",
            R"({"updates": {"windowStart": "03:00", "channel": "beta"}})"},
        {R"({"updates": null})", cc, denied("cc", "$.updates", "dangerous"), "", R"({"updates": {"owner": "mdm"}})"},
        {R"({"updates": {"owner": null}})", cc, denied("cc", "$.updates.owner", "dangerous")},
        {"null", ui, std::nullopt},
        {"null", cc, denied("cc", "$", "dangerous")},
        // A dotted name is no schema path.
        {R"({"health.intervalSeconds": 5})", agent, denied("agent", "$.health.intervalSeconds", "dangerous")},
        {R"({"health.intervalSeconds": 5})", ui, std::nullopt},
        {R"({"": 5})", agent, denied("agent", "$.", "dangerous")},
        // The maintenance window.
        {R"({"updates": {"windowStart": "23:59"}})", agent, std::nullopt},
        {R"({"updates": {"windowEnd": "00:00"}})", agent, std::nullopt},
        {R"({"updates": {"windowStart": "24:00"}})", agent, invalid("$.updates.windowStart", "pattern", pattern)},
        {R"({"updates": {"windowEnd": "7:00"}})", cc, invalid("$.updates.windowEnd", "pattern", pattern)},
        {R"({"updates": {"windowStart": "07:60"}})", ui, invalid("$.updates.windowStart", "pattern", pattern)},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.origin)) + " " + c.patch);
        // A folder per case, so that layers, backups and epochs of one case cannot reach the next.
        // The layer files go in before the manager is made, and an empty text leaves the layer
        // without a file.
        const fs::path directory = folder / ("case" + std::to_string(++number));
        fs::create_directories(directory);
        if (!c.local.empty()) writeFile(directory / "platform.local.json", c.local);
        if (!c.remote.empty()) writeFile(directory / "platform.remote.json", c.remote);
        auto manager = makeManager(directory);
        const JSONValue patch = json(c.patch);

        // The dry run goes first, so that it judges the same layers as the apply. After an
        // accepted null the member would already be gone from the layer, and the risk would be
        // worked out from something else.
        const JSONValue dryRun = run(manager->validate("platform", patch, c.origin));
        if (c.error) {
            EXPECT_EQ(canonical(dryRun), R"({"error":)" + *c.error + R"(,"valid":false})");
        } else {
            EXPECT_EQ(dryRun.find("valid")->boolValue(), true) << canonical(dryRun);
        }

        const std::string local = bytesOf(directory / "platform.local.json");
        const std::string remote = bytesOf(directory / "platform.remote.json");
        const auto refusal = refusalOf(*manager, "platform", patch, c.origin);
        if (c.error) {
            ASSERT_TRUE(refusal);
            // The refusal is encoded to text and compared with the string that validate had to
            // embed under "error": both ways of asking must give the same code, data and message.
            std::string got;
            refusal->encodeTo(got);
            EXPECT_EQ(got, *c.error);
            EXPECT_EQ(bytesOf(directory / "platform.local.json"), local);
            EXPECT_EQ(bytesOf(directory / "platform.remote.json"), remote);
            EXPECT_FALSE(fs::exists(directory / "platform.meta.json"));
            EXPECT_EQ(epochOf(*manager, "platform"), 0);
        } else {
            // The text after << is evaluated only when the comparison fails, and then refusal
            // holds an error, so it can be dereferenced there.
            EXPECT_EQ(refusal, std::nullopt) << refusal->message();
            // Exactly 1, which also shows that the dry run before it did not count as a change.
            EXPECT_EQ(epochOf(*manager, "platform"), 1);
        }
    }
}

TEST_F(ConfigManagerTest, ValidateNamesTheTouchedPaths)
{
    auto manager = makeManager();
    // The paths are those of the patch's leaves, sorted by name. A null is a leaf, since it
    // removes something; the empty "health" object has none and adds no path. "$.b.c" is listed
    // although the schema does not declare it, as ui may take a dangerous risk.
    EXPECT_EQ(canonical(run(manager->validate("platform",
                  json(R"({"updates": {"windowStart": "03:00", "channel": null}, "health": {}, "b": {"c": 1}})"),
                  ConfigOrigin::ui))),
        R"({"affectedPaths":["$.b.c","$.updates.channel","$.updates.windowStart"],"valid":true})");
    // Validation leaves no trace: no layer file, and the epoch is still 0.
    EXPECT_FALSE(fs::exists(config / "platform.local.json"));
    EXPECT_EQ(epochOf(*manager, "platform"), 0);
}

TEST_F(ConfigManagerTest, TheWholeCandidateIsValidated)
{
    writeFile(config / "platform.local.json", R"({"updates": {"owner": "nadie"}})");
    auto manager = makeManager();
    // The patch is good in itself and does not touch "owner". It is refused because the schema is
    // applied to the merged document that would result, which still takes the bad owner from the
    // local layer.
    const auto refusal = refusalOf(*manager, "platform", interval(20), ConfigOrigin::ui);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message(),
        "config inválida: $.updates.owner: [enum] valor fuera del conjunto admitido (3 opciones)");
    // The remote layer hides the bad value: the change passes.
    writeFile(config / "platform.remote.json", R"({"updates": {"owner": "os"}})");
    // The bad owner is still in the local file, but the merged document now has "os" from the
    // remote layer. What the schema judges is that result and not the single layer.
    EXPECT_EQ(refusalOf(*manager, "platform", interval(20), ConfigOrigin::ui),
        std::nullopt);
}

// ---- Failures on disk ----------------------------------------------------------------------

TEST_F(ConfigManagerTest, AFailedMetaWriteUndoesTheChange)
{
    // The two states the undo has to bring back: a file with given bytes, or no file at all.
    struct Case {
        std::string what;
        std::optional<std::string> local; // the layer file before
    };
    const Case cases[] = {{"a layer written by hand", R"({ "updates": { "channel": "beta" } })"},
        {"no layer file", std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(config);
        auto manager = makeManager();
        // A first change by cc brings the epoch to 1 and writes the remote layer, which leaves the
        // local layer, the one under test, without a file.
        run(manager->apply("platform", interval(20), ConfigOrigin::cc));
        // The spaces inside this text matter: writing the parsed layer back would lose them, so
        // only a restore of the original bytes passes the check below.
        if (c.local) writeFile(config / "platform.local.json", *c.local);
        fs::remove(config / "platform.meta.json");
        // A folder where the meta file belongs makes its replacement fail. The layer is not
        // blocked, so the change fails at the step that records the epoch.
        fs::create_directory(config / "platform.meta.json");

        const auto failure = run(failureOf(manager->apply("platform", interval(30), ConfigOrigin::ui)));
        ASSERT_TRUE(failure && failure->systemError);
        EXPECT_NE(failure->description.find("platform.meta.json"), std::string::npos) << failure->description;
        // Without the undo the layer would hold interval 30 under an epoch that does not count it.
        // Where there was no file before, the new one has to be removed again.
        EXPECT_EQ(bytesOf(config / "platform.local.json"), c.local.value_or("<none>"));
        EXPECT_EQ(epochOf(*manager, "platform"), 1);
        EXPECT_EQ(canonical(*run(manager->effective("platform")).find("health")), R"({"intervalSeconds":20})");

        fs::remove(config / "platform.meta.json");
        // With the obstacle gone the same change goes through. No meta file is left to read, so
        // the 2 comes from the 1 the manager still held in memory: the failed attempt used up no
        // number.
        EXPECT_EQ(run(manager->apply("platform", interval(30), ConfigOrigin::ui)).epoch, 2);
        EXPECT_EQ(bytesOf(config / "platform.meta.json"), R"({"epoch":2})");
    }
}

TEST_F(ConfigManagerTest, AFailedLayerWriteChangesNothing)
{
    // One case blocks the temporary file the new layer is written to, the other the layer file
    // itself.
    struct Case {
        std::string blocked; // the folder that stands in the way
        std::string error;
    };
    const fs::path remote = config / "platform.remote.json";
    const Case cases[] = {
        {".platform.remote.json.tmp", "no se pudo escribir " + (config / ".platform.remote.json.tmp").string()},
        // A folder in the layer's place cannot be read either: refused before any write.
        {"platform.remote.json", "config en disco corrupta: " + remote.string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blocked);
        fs::remove_all(config);
        auto manager = makeManager();
        // This change goes through ui, so it writes the local layer and leaves both remote names
        // free for the blocking folder. It also creates the meta file that must stay as it is.
        run(manager->apply("platform", interval(20), ConfigOrigin::ui));
        fs::create_directory(config / c.blocked);
        // A function rather than a value because the state is read twice, before and after the
        // failed change. bytesOf copes with a folder in the layer's place.
        const auto files = [&] { return bytesOf(config / "platform.meta.json") + " " + bytesOf(remote); };
        const std::string before = files();
        const auto failure = run(failureOf(manager->apply("platform", interval(30), ConfigOrigin::cc)));
        ASSERT_TRUE(failure);
        // Only the beginning is compared, so a case may leave out how the description ends, as the
        // one for the temporary file does.
        EXPECT_EQ(failure->description.substr(0, c.error.size()), c.error) << failure->description;
        EXPECT_EQ(files(), before);
        EXPECT_EQ(epochOf(*manager, "platform"), 1);
    }
}

TEST_F(ConfigManagerTest, ACorruptLayerIsNeverReplaced)
{
    const fs::path local = config / "platform.local.json";
    // The closing braces are missing, as in a file cut short. It cannot be parsed, but someone may
    // still want to mend it, so a change must not overwrite it.
    writeFile(local, R"({"updates": {"channel": "beta")");
    auto manager = makeManager();
    const JSONValue patch = interval(30);

    const auto refusal = refusalOf(*manager, "platform", patch, ConfigOrigin::ui);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code(), -32603);
    // What follows the prefix is the reason the file could not be parsed. Its wording is not fixed
    // here; the size check just demands that there is one.
    const std::string prefix = "config en disco corrupta: " + local.string() + ": ";
    EXPECT_EQ(refusal->message().substr(0, prefix.size()), prefix) << refusal->message();
    EXPECT_GT(refusal->message().size(), prefix.size());
    EXPECT_EQ(refusal->data(), std::nullopt);
    // The refusal itself has no data, yet the expected result of validate has a "data" member set
    // to null. The agent is used for that call because it writes the same local layer as ui and so
    // meets the same corrupt file.
    JSONValue::Object error{{"code", -32603}, {"data", nullptr}, {"message", refusal->message()}};
    EXPECT_EQ(run(manager->validate("platform", patch, ConfigOrigin::agent)),
        JSONValue(JSONValue::Object{{"error", std::move(error)}, {"valid", false}}));
    EXPECT_EQ(bytesOf(local), R"({"updates": {"channel": "beta")");
    // No backup and no meta file either: the refusal comes before the first write.
    EXPECT_FALSE(fs::exists(config / "platform.local.json.bak"));
    EXPECT_FALSE(fs::exists(config / "platform.meta.json"));
    EXPECT_EQ(epochOf(*manager, "platform"), 0);

    // Reads take it as {}; so does a change of the other layer.
    EXPECT_EQ(run(manager->effective("platform")), ConfigDocument::defaults(&PlatformConfigSchema::schema()));
    // A cc change has to read and rewrite the remote layer, which is merely absent. The corrupt
    // local one does not stop it and keeps its bytes.
    EXPECT_EQ(run(manager->apply("platform", patch, ConfigOrigin::cc)).epoch, 1);
    EXPECT_EQ(bytesOf(local), R"({"updates": {"channel": "beta")");
    // A subject without a schema is no different.
    writeFile(config / "svc.local.json", "");
    // An empty file is not JSON, so for a change it counts as corrupt and not as absent. Even the
    // empty patch is refused, since applying it would write the file anew.
    EXPECT_EQ(refusalOf(*manager, "svc", json("{}"), ConfigOrigin::agent)->code(), -32603);
    EXPECT_EQ(bytesOf(config / "svc.local.json"), "");
}

// ---- Observers and turns -------------------------------------------------------------------

TEST_F(ConfigManagerTest, ObserversFollowTheWritesAndMayCallBack)
{
    auto manager = makeManager();
    // Shared with both observers, which the manager keeps. The vector therefore lives as long as
    // they do.
    auto seen = std::make_shared<std::vector<std::string>>();
    for (const char* name : {"first", "second"}) {
        // The manager stores the observer, so it is captured as a plain pointer: a shared_ptr to
        // the manager in here would make it hold itself alive. The pointer is good for the calls
        // below because the test keeps its own manager variable until the end.
        ConfigManager::ChangeObserver observer = [reader = manager.get(), seen, name, this](std::string id,
                                                     ConfigApplyResult result) -> Awaitable<void> {
            // The manager serves other calls while the observers run.
            const JSONValue document = co_await reader->effectiveWithProvenance(id);
            // Records what the observer was told next to what it can see: the epoch and diff from
            // the result, then the epoch read back from the manager and the bytes of the meta
            // file.
            seen->push_back(std::string(name) + " " + id + " " + std::to_string(result.epoch) + " " +
                canonical(result.diff) + " " + canonical(*document.find("epoch")) + " " +
                bytesOf(config / "platform.meta.json"));
        };
        run(manager->onChange(observer));
    }
    run(manager->apply("platform", interval(30), ConfigOrigin::agent));
    // Observers run in the order they were added. Both see epoch 1 in all three places, so they
    // are called after the write is complete. The list is checked straight after apply, which
    // means that apply ends only when they have finished.
    EXPECT_EQ(*seen, (std::vector<std::string>{
                         R"(first platform 1 {"health":{"intervalSeconds":30}} 1 {"epoch":1})",
                         R"(second platform 1 {"health":{"intervalSeconds":30}} 1 {"epoch":1})",
                     }));
}

TEST_F(ConfigManagerTest, NoReadRunsInsideAChange)
{
    auto manager = makeManager();
    // Reads started together with changes see each change whole or not at all: the epoch
    // and the layer always agree.
    constexpr int changes = 5;
    // Split evenly, 8 reads after each of the 5 changes, so that the two kinds are mixed in the
    // order they are started.
    constexpr int reads = 40;
    std::vector<Task<JSONValue>> readers;
    std::vector<Task<ConfigApplyResult>> writers;
    for (int i = 1; i <= changes; ++i) {
        // Each call gets a strand of its own, so nothing on the test's side puts them in order.
        // Whatever keeps a read out of a half-made change has to come from the manager.
        writers.push_back(spawn(makeStrand(loop.executor()),
            manager->apply("platform", interval(i), ConfigOrigin::ui)));
        for (int j = 0; j < reads / changes; ++j) {
            readers.push_back(spawn(makeStrand(loop.executor()), manager->effectiveWithProvenance("platform")));
        }
    }
    // The changes take their turns in no fixed order: the interval each epoch brought.
    std::map<double, double> intervalAt{{0, 10}};
    // The writers are awaited first, because the map must be complete before a reader is judged.
    // Change i sets interval i, and its result tells which epoch it got: if the third one ran
    // first, intervalAt[1] is 3. Epoch 0 stands for the default of 10.
    for (int i = 1; i <= changes; ++i) intervalAt[static_cast<double>(run(writers[i - 1].wait()).epoch)] = i;
    for (auto& reader : readers) {
        const JSONValue seen = run(reader.wait());
        const double epoch = *seen.find("epoch")->numberValue();
        const double interval = *seen.find("effective")->find("health")->find("intervalSeconds")->numberValue();
        // The pair must belong together: epoch 1 with the interval of another change would mean a
        // read between the two halves of a change. An epoch missing from the map would yield 0
        // here, which equals none of the possible intervals and so fails too.
        EXPECT_EQ(intervalAt[epoch], interval) << canonical(seen);
    }
    // Five changes, five epochs: no two of them took the same number.
    EXPECT_EQ(epochOf(*manager, "platform"), changes);
}
