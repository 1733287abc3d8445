/*
 * Checks how a JSON payload is decoded into service rows and then into a whole platform snapshot.
 * The decoding is lenient in layers: a bad optional member takes a fallback, a row without a
 * usable id or state is skipped, and the snapshot itself fails when there is no services array.
 * The expected rows are built from one minimal row plus the differences under test. The last test
 * covers equality, on which the other comparisons rely.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KitTestSupport.h"
#include "MirvaloKit/PlatformSnapshot.h"

using namespace mirvalo;
using kittest::json;

namespace {

// Gives nullopt when the row is to be skipped, so a skipped row and a decoded one can both be
// compared directly.
std::optional<ServiceStatus> row(const char* text)
{
    return ServiceStatus::fromRow(json(text));
}

// The row expected from an id and a running state alone: the version falls back to "?" and the
// display name to the id.
ServiceStatus minimalRow(std::string id)
{
    ServiceStatus status;
    // The id is copied here and moved into the display name two lines below; moving it first would
    // leave the id unspecified.
    status.id = id;
    status.version = "?";
    status.displayName = std::move(id);
    status.state = ServiceState::running;
    return status;
}

} // namespace

// State names are matched exactly, so another case or a trailing space is enough to skip the row.
// A number is not turned into an id, and a row that is no object is skipped without an error.
TEST(ServiceStatus, SkipsARowWithoutAStringIdOrAnExactStateName)
{
    const char* skipped[] = {
        R"({"state":"running"})",
        R"({"id":7,"state":"running"})",
        R"({"id":null,"state":"running"})",
        R"({"id":"a"})",
        R"({"id":"a","state":"Running"})",
        R"({"id":"a","state":"RUNNING"})",
        R"({"id":"a","state":"running "})",
        R"({"id":"a","state":"idle"})",
        R"({"id":"a","state":3})",
        R"("a")",
        R"(["a","running"])",
        "null",
    };
    for (const char* text : skipped) EXPECT_EQ(row(text), std::nullopt) << text;
    // The other direction: every listed state must be found again from its own raw name, so a
    // state whose name the decoder does not know fails here.
    for (ServiceState state : allServiceStates) {
        const std::string text = R"({"id":"a","state":")" + std::string(rawValue(state)) + R"("})";
        // Ends the test before the next line dereferences an empty optional.
        ASSERT_TRUE(row(text.c_str())) << text;
        EXPECT_EQ(row(text.c_str())->state, state);
    }
}

// No bad member costs the row. Fractions are cut toward zero, so 12.9 gives 12 and -3.5 gives -3,
// while texts and booleans are not read as numbers and leave the field at its fallback. Lists drop
// the elements that are not strings and keep the rest in order.
TEST(ServiceStatus, MembersOfAnotherTypeTakeTheirFallbacks)
{
    struct Case {
        const char* members; // added to {"id":"svc","state":"running"}
        ServiceStatus expected;
    };
    // Starts from the minimal row, so each case states just what its members change.
    const auto with = [](auto change) {
        ServiceStatus status = minimalRow("svc");
        change(status);
        return status;
    };
    const Case cases[] = {
        {"", minimalRow("svc")},
        {R"("version":"1.2.0","displayName":"Servicio")", with([](ServiceStatus& s) {
             s.version = "1.2.0";
             s.displayName = "Servicio";
         })},
        {R"("version":1,"displayName":null)", minimalRow("svc")},
        {R"("displayName":"")", with([](ServiceStatus& s) { s.displayName = ""; })},
        {R"("pid":12.9,"lastExitCode":-3.5,"restarts":2.99)", with([](ServiceStatus& s) {
             s.pid = 12;
             s.lastExitCode = -3;
             s.restarts = 2;
         })},
        {R"("pid":"12","lastExitCode":true,"restarts":"4")", minimalRow("svc")},
        {R"("pid":null,"restarts":null)", minimalRow("svc")},
        {R"("pid":0,"lastExitCode":0)", with([](ServiceStatus& s) {
             s.pid = 0;
             s.lastExitCode = 0;
         })},
        // Beyond the range of the field: held at its bounds.
        {R"("pid":4294967296,"lastExitCode":-1e20,"restarts":1e300)", with([](ServiceStatus& s) {
             // 4294967296 is 2 to the power 32; cutting it to 32 bits would give 0, so this value
             // shows that the number is clamped and not wrapped.
             s.pid = 2147483647;
             // Written as a subtraction because 2147483648 does not fit in a 32-bit int, and the
             // minus sign is not part of the literal.
             s.lastExitCode = -2147483647 - 1;
             s.restarts = 9223372036854775807LL;
         })},
        {R"("privilegedOps":["fs.read",1,null,"grants.sync"])", with([](ServiceStatus& s) {
             s.privilegedOps = {"fs.read", "grants.sync"};
         })},
        {R"("privilegedOps":"fs.read")", minimalRow("svc")},
        {R"("permissions":{"darwin":["tcc:camera",3,"net:x"],"linux":"tcc:camera","other":[]})",
         with([](ServiceStatus& s) {
             // A platform whose value is not an array keeps its key with an empty list, just like
             // one whose array is empty.
             s.permissions = {{"darwin", {"tcc:camera", "net:x"}}, {"linux", {}}, {"other", {}}};
         })},
        {R"("permissions":["darwin"])", minimalRow("svc")},
    };
    for (const Case& c : cases) {
        // The comma is added only when there are members; with an empty string it would leave a
        // trailing comma, which is not valid JSON.
        const std::string text = R"({"id":"svc","state":"running")" + std::string(*c.members ? "," : "") + c.members + "}";
        EXPECT_EQ(row(text.c_str()), c.expected) << text;
    }
}

// An empty object decodes to a default contribution or schema, which is not the same as an absent
// one. A decoding error leaves that one member absent: "minLength":1.5 or an unknown type drops
// the whole schema, with no partial result.
TEST(ServiceStatus, TrayAndSchemaDecodeWithTheManifestDecodersOrAreAbsent)
{
    struct Case {
        const char* members;
        std::optional<TrayContribution> tray;
        std::optional<SchemaNode> configSchema;
    };
    const Case cases[] = {
        {R"("tray":{},"configSchema":{})", TrayContribution{}, SchemaNode{}},
        {R"("tray":{"section":[{"type":"status","bind":"cpu"},{"type":"action","title":"Reiniciar","tool":"reset","args":{"n":1}}],"ownTrayIcon":true})",
         TrayContribution{{TrayItem::status("cpu"), TrayItem::action("Reiniciar", "reset", json(R"({"n":1})"))}, true},
         std::nullopt},
        // One unknown item type drops the whole contribution, not the item.
        {R"("tray":{"section":[{"type":"status","bind":"cpu"},{"type":"slider"}]})", std::nullopt, std::nullopt},
        {R"("tray":null,"configSchema":null)", std::nullopt, std::nullopt},
        {R"("tray":[],"configSchema":"x")", std::nullopt, std::nullopt},
        {R"("tray":{"section":"x"})", std::nullopt, std::nullopt},
        {R"("configSchema":{"type":"object","properties":{"a":{"type":"integer","x-risk":"safe"}}})", std::nullopt,
         SchemaNode{.type = SchemaType::object,
                    .properties = std::map<std::string, SchemaNode>{
                        {"a", SchemaNode{.type = SchemaType::integer, .xRisk = RiskLevel::safe}}}}},
        {R"("configSchema":{"type":"tuple"})", std::nullopt, std::nullopt},
        {R"("configSchema":{"minLength":1.5})", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string text = R"({"id":"svc","state":"running",)" + std::string(c.members) + "}";
        const std::optional<ServiceStatus> status = row(text.c_str());
        // The row itself must survive a tray or schema that cannot be decoded.
        ASSERT_TRUE(status) << text;
        EXPECT_EQ(status->tray, c.tray) << text;
        EXPECT_EQ(status->configSchema, c.configSchema) << text;
    }
}

TEST(PlatformSnapshot, FailsOnlyWithoutAServicesArray)
{
    const char* failing[] = {R"({})", R"({"services":{}})", R"({"services":null})", R"([])", "null", R"("x")"};
    for (const char* text : failing) EXPECT_EQ(PlatformSnapshot::fromPayload(json(text)), std::nullopt) << text;
    // A payload that is absent altogether gives the same result as an unusable one.
    EXPECT_EQ(PlatformSnapshot::fromPayload(std::optional<JSONValue>()), std::nullopt);

    // An empty array is enough: a platform without services is valid and differs from a failed
    // decode.
    const std::optional<PlatformSnapshot> empty = PlatformSnapshot::fromPayload(json(R"({"services":[]})"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (PlatformSnapshot{"?", {}, {}, std::nullopt}));
}

// The row in state "Running" and the number 42 are dropped, and the others keep their places. Ids
// are not made unique, so both rows named b remain. Tray values are not matched against the rows:
// "gone" stays although no service has that id, and members that are not objects stay as empty
// maps.
TEST(PlatformSnapshot, KeepsTheDecodableRowsInPayloadOrderAndEveryTrayValuesMember)
{
    const JSONValue payload = json(R"({
        "platformVersion": "1.1.0",
        "services": [
            {"id": "b", "state": "running"},
            {"id": "skipped", "state": "Running"},
            {"id": "a", "state": "failed", "restarts": 3},
            42,
            {"id": "b", "state": "stopped"}
        ],
        "trayValues": {
            "a": {"cpu.load": 0.5, "ok": true},
            "gone": {},
            "broken": [1],
            "nulled": null
        },
        "platformConfigSchema": {"type": "object"}
    })");
    ServiceStatus a = minimalRow("a");
    a.state = ServiceState::failed;
    a.restarts = 3;
    ServiceStatus bStopped = minimalRow("b");
    bStopped.state = ServiceState::stopped;
    // The tray values are listed by id, as the map sorts them, while the services follow the
    // payload.
    const PlatformSnapshot expected{
        "1.1.0",
        {minimalRow("b"), a, bStopped},
        {{"a", *json(R"({"cpu.load":0.5,"ok":true})").objectValue()},
         {"broken", {}},
         {"gone", {}},
         {"nulled", {}}},
        SchemaNode{.type = SchemaType::object},
    };
    EXPECT_EQ(PlatformSnapshot::fromPayload(payload), expected);
    // The overload or conversion that takes an optional must give the same snapshot as the plain
    // value.
    EXPECT_EQ(PlatformSnapshot::fromPayload(std::optional<JSONValue>(payload)), expected);
}

// The services array is present in each payload, so the wrong types around it must not make the
// decoding fail. A schema of unknown type is dropped whole, as in a row.
TEST(PlatformSnapshot, MembersOfAnotherTypeTakeTheirFallbacks)
{
    const char* payloads[] = {
        R"({"services":[],"platformVersion":2,"trayValues":[],"platformConfigSchema":null})",
        R"({"services":[],"trayValues":"x","platformConfigSchema":{"type":"nothing"}})",
        R"({"services":[],"platformConfigSchema":[]})",
    };
    for (const char* text : payloads)
        EXPECT_EQ(PlatformSnapshot::fromPayload(json(text)), (PlatformSnapshot{"?", {}, {}, std::nullopt})) << text;
}

TEST(PlatformSnapshot, EqualityComparesEveryField)
{
    const JSONValue payload = json(R"({"platformVersion":"1.1.0",
        "services":[{"id":"a","state":"running","pid":7,"tray":{"section":[{"type":"status","bind":"x"}]},
                     "configSchema":{"type":"object"},"permissions":{"darwin":["tcc:camera"]},"privilegedOps":["op"]}],
        "trayValues":{"a":{"x":1}},"platformConfigSchema":{"type":"object"}})");
    // The payload fills every member that the changes below touch. They use front() and the tray
    // without a check, so the service and its tray must stay in it.
    const PlatformSnapshot base = *PlatformSnapshot::fromPayload(payload);
    EXPECT_EQ(base, *PlatformSnapshot::fromPayload(payload));

    using Change = void (*)(PlatformSnapshot&);
    // Each change alters one place, some of them deep inside a row or a map. The bare
    // s.trayValues["b"] is a change too: operator[] inserts an empty entry, and an id with no
    // values must differ from an id that is not there.
    const Change changes[] = {
        [](PlatformSnapshot& s) { s.platformVersion = "1.1.1"; },
        [](PlatformSnapshot& s) { s.services.push_back(s.services.front()); },
        [](PlatformSnapshot& s) { s.services.front().pid.reset(); },
        [](PlatformSnapshot& s) { s.services.front().state = ServiceState::degraded; },
        [](PlatformSnapshot& s) { s.services.front().tray->ownTrayIcon = true; },
        [](PlatformSnapshot& s) { s.services.front().configSchema.reset(); },
        [](PlatformSnapshot& s) { s.services.front().permissions["darwin"].clear(); },
        [](PlatformSnapshot& s) { s.services.front().privilegedOps.clear(); },
        [](PlatformSnapshot& s) { s.trayValues["a"]["x"] = JSONValue(2); },
        [](PlatformSnapshot& s) { s.trayValues["b"]; },
        [](PlatformSnapshot& s) { s.platformConfigSchema.reset(); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        // Copied anew each round, so every inequality comes from a single change.
        PlatformSnapshot changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "cambio " << i;
    }
}
