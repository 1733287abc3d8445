// The status reports, their JSON rows and the status payload with the platform's
// configuration schema.

#include "SupervisorTestSupport.h"

#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"

namespace mirvalo {
namespace {

using namespace testsupport;

// Checks how the supervisor's status turns into JSON: one row per service, the payload that
// gathers the rows with the tray values, and the platform's configuration schema sent with them.
// Rows are first built from hand-filled reports, then from those of a supervisor whose services
// are registered but not started. Whole objects are compared, so an extra key fails a test just as
// a missing one does. The last test checks the schema itself, its defaults, its risk levels and
// the values it accepts.
JSONValue array(std::initializer_list<JSONValue> elements)
{
    return JSONValue(JSONValue::Array(elements));
}

TEST(SupervisorStatus, RowCarriesWhatIsPresentAndLeavesOutWhatIsNot)
{
    Supervisor::StatusReport full;
    full.id = "a";
    full.version = "1.2.3";
    full.displayName = "Servicio a";
    full.state = ServiceState::degraded;
    full.pid = 42;
    full.restarts = 2;
    // A negative code is a value like any other and must appear in the row; only an unset one is
    // left out.
    full.lastExitCode = -1;
    full.tray = TrayContribution{{TrayItem::status("temperatura")}, true};
    full.configSchema = SchemaNode{.type = SchemaType::object, .description = "Ajustes"};
    full.permissions = {{"darwin", {"camera", "mic"}}};
    full.privilegedOps = {"fs.read"};
    // The tray is expected exactly as its own toJSON gives it, while the schema is written out by
    // hand, so its type and description are checked as literal text.
    EXPECT_EQ(ServiceStatusEncoding::row(full), object({
        {"id", "a"},
        {"version", "1.2.3"},
        {"displayName", "Servicio a"},
        {"state", "degraded"},
        {"restarts", 2},
        {"pid", 42},
        {"lastExitCode", -1},
        {"tray", MirvaloJSON::fromTree(full.tray->toJSON())},
        {"configSchema", object({{"type", "object"}, {"description", "Ajustes"}})},
        {"permissions", object({{"darwin", array({"camera", "mic"})}})},
        {"privilegedOps", array({"fs.read"})},
    }));

    Supervisor::StatusReport bare;
    bare.id = "b";
    bare.version = "0.1.0";
    bare.displayName = "B";
    bare.state = ServiceState::configured;
    // The restart count is written even when it is 0, unlike the empty map and list.
    EXPECT_EQ(ServiceStatusEncoding::row(bare), object({
        {"id", "b"},
        {"version", "0.1.0"},
        {"displayName", "B"},
        {"state", "configured"},
        {"restarts", 0},
    })) << "no pid, no exit code, and an empty permission map or operation list is left out";
}

TEST(SupervisorStatus, PayloadListsTheServicesSortedByIdWithThePlatformSchema)
{
    SupervisorHarness harness;
    // On-demand services are not spawned by the bootstrap, so the rows have no pid and a fixed
    // state, and can be compared in full.
    auto b = harness.makeService("b", object({}), ServiceOptions().onDemand());
    auto a = harness.makeService("a", object({}),
        ServiceOptions().onDemand().withPermissions({{"darwin", {"camera"}}}).withPrivilegedOps({"op"}));
    // Passed as "b", "a" so that the sorted payload cannot simply mirror the order of
    // registration.
    harness.bootstrap({b, a});

    const std::vector<Supervisor::StatusReport> reports = harness.run(harness.supervisor().status());
    // Keyed by service id, then by tray item; "b" has no values and gets no empty object in the
    // payload.
    const std::map<std::string, std::map<std::string, JSONValue>> trayValues{{"a", {{"temperatura", 21}}}};
    const JSONValue payload = ServiceStatusEncoding::statusPayload(reports, trayValues);
    EXPECT_EQ(payload, object({
        {"platformVersion", "1.1.0"},
        {"services", array({
            object({{"id", "a"}, {"version", "1.0.0"}, {"displayName", "Servicio a"}, {"state", "configured"},
                {"restarts", 0}, {"permissions", object({{"darwin", array({"camera"})}})},
                {"privilegedOps", array({"op"})}}),
            object({{"id", "b"}, {"version", "1.0.0"}, {"displayName", "Servicio b"}, {"state", "configured"},
                {"restarts", 0}}),
        })},
        {"trayValues", object({{"a", object({{"temperatura", 21}})}})},
        {"platformConfigSchema", MirvaloJSON::fromTree(PlatformConfigSchema::schema().toJSON())},
    }));

    // Without services both containers are still present, as an empty array and an empty object,
    // so a reader finds the same keys in each payload.
    const JSONValue empty = ServiceStatusEncoding::statusPayload({}, {});
    EXPECT_EQ(*empty.find("services"), array({}));
    EXPECT_EQ(*empty.find("trayValues"), JSONValue(JSONValue::Object{}));
    EXPECT_NE(empty.find("platformConfigSchema"), nullptr);
}

TEST(SupervisorStatus, PlatformSchemaIsDocumentedAndGivesItsDefaults)
{
    const SchemaNode& schema = PlatformConfigSchema::schema();
    EXPECT_TRUE(schema.configDocumentationViolations("$").empty());
    EXPECT_FALSE(schema.xRisk.has_value()) << "a patch that is not an object counts as dangerous";
    // at() throws on an unknown name, so a renamed property fails the test here.
    const auto& updates = schema.properties->at("updates");
    EXPECT_EQ(updates.properties->at("owner").xRisk, RiskLevel::dangerous);
    EXPECT_EQ(updates.properties->at("channel").xRisk, RiskLevel::disruptive);
    EXPECT_EQ(updates.properties->at("channel").defaultValue, JSONValue("estable"));
    EXPECT_EQ(updates.description, "Política de actualización automática");
    EXPECT_EQ(schema.properties->at("health").properties->at("intervalSeconds").defaultValue, JSONValue(10));

    struct Case {
        const char* document;
        bool valid;
    };
    // The pairs sit on the limits: 23:59 passes and 24:00 does not, an hour needs two digits, and
    // the interval is a whole number from 1 to 3600. The first case also shows that the window may
    // end at an earlier hour than it starts. Each document sets only a few keys, so the others are
    // optional.
    const Case cases[] = {
        {R"({"updates": {"windowStart": "23:59", "windowEnd": "00:00"}})", true},
        {R"({"updates": {"windowStart": "24:00"}})", false},
        {R"({"updates": {"windowStart": "7:00"}})", false},
        {R"({"updates": {"windowEnd": "07:60"}})", false},
        {R"({"health": {"intervalSeconds": 1}})", true},
        {R"({"health": {"intervalSeconds": 3600}})", true},
        {R"({"health": {"intervalSeconds": 0}})", false},
        {R"({"health": {"intervalSeconds": 3601}})", false},
        {R"({"health": {"intervalSeconds": 10.5}})", false},
        {R"({"updates": {"owner": "mdm", "channel": "beta"}})", true},
        {R"({"updates": {"owner": "nadie"}})", false},
        {R"({"updates": {"channel": "nightly"}})", false},
    };
    for (const Case& each : cases) {
        // validate returns the violations it finds, so an empty result means that the document is
        // accepted.
        EXPECT_EQ(schema.validate(MirvaloJSON::decode(each.document), "$").empty(), each.valid) << each.document;
    }
}

} // namespace
} // namespace mirvalo
