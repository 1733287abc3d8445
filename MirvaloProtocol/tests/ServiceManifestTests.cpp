/*
 * Checks how a service manifest travels between JSON and its structure: which defaults fill the
 * gaps, what is written back, and which path an error names. Most texts come from a minimal
 * manifest with the four required keys, to which a test appends the members it is about. Decoding
 * and encoding are used as a pair, since a manifest that is written and read again must equal the
 * first one. The failure table at the end pins the error path for nested members, including those
 * inside embedded schemas.
 */
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/ServiceManifest.h"

using namespace mirvalo;

namespace {

// Lets a DecodingError through, which the failure table catches to compare its path and message.
ServiceManifest manifest(const std::string& json)
{
    return ServiceManifest::decode(MirvaloJSON::parse(json));
}

// The four required keys, and `extra` members appended to them.
std::string minimal(const std::string& extra = {})
{
    // Callers pass `extra` without a leading comma; one is added only when there is something to
    // append, as a trailing comma would not be valid JSON.
    return R"({"id": "org.demo.clock", "version": "1.0.0", "displayName": "Reloj",)"
           R"( "executables": {"linux-x86_64": "bin/clock"})"
        + (extra.empty() ? "" : ", " + extra) + "}";
}

std::string encoded(const ServiceManifest& value)
{
    return MirvaloJSON::encode(value.toJSON());
}

} // namespace

TEST(ServiceManifest, RequiredKeysAloneDecodeWithEveryDefault)
{
    // Fields without a value fall into two groups: lists and maps become empty, while resources,
    // energy, the configuration schema and the tray stay unset. The written text below shows the
    // difference.
    const ServiceManifest decoded = manifest(minimal());
    EXPECT_EQ(decoded.id, "org.demo.clock");
    EXPECT_EQ(decoded.scope, ServiceScope::user);
    EXPECT_EQ(decoded.platformApi, "1.x");
    EXPECT_TRUE(decoded.dependencies.empty());
    EXPECT_TRUE(decoded.privileges.privilegedOps.empty());
    EXPECT_TRUE(decoded.permissions.empty());
    EXPECT_EQ(decoded.activation, (Activation{Activation::Mode::always, std::nullopt}));
    EXPECT_TRUE(decoded.schedule.empty());
    EXPECT_FALSE(decoded.resources);
    EXPECT_FALSE(decoded.energy);
    EXPECT_FALSE(decoded.configSchema);
    EXPECT_TRUE(decoded.migrations.empty());
    EXPECT_TRUE(decoded.tools.empty());
    EXPECT_TRUE(decoded.toolAccess.empty());
    EXPECT_EQ(decoded.events, (EventsDeclaration{{}, {}}));
    EXPECT_FALSE(decoded.tray);
    EXPECT_EQ(decoded.restartPolicy, (RestartPolicy{RestartPolicy::Mode::always, {1, 5, 30, 120}, 5, 600}));
    // The defaults exist both for decoding and for a manifest built in code. This comparison keeps
    // them in step: a default changed in only one of the two places fails here.
    EXPECT_EQ(decoded, (ServiceManifest{.id = "org.demo.clock", .version = "1.0.0", .displayName = "Reloj",
                                        .executables = {{"linux-x86_64", "bin/clock"}}}));

    // Keys are written in sorted order and "/" as "\/". Defaults and empty lists are written out,
    // so a reader sees the full policy, while unset optionals, such as the idle minutes of the
    // activation, have no key at all.
    EXPECT_EQ(encoded(decoded),
              R"({"activation":{"mode":"always"},"dependencies":[],"displayName":"Reloj",)"
              R"("events":{"publishes":[],"subscribes":[]},"executables":{"linux-x86_64":"bin\/clock"},)"
              R"("id":"org.demo.clock","migrations":[],"permissions":{},"platformApi":"1.x",)"
              R"("privileges":{"privilegedOps":[]},"restartPolicy":{"backoffSeconds":[1,5,30,120],)"
              R"("maxFailures":5,"mode":"always","window":600},"schedule":[],"scope":"user","toolAccess":[],)"
              R"("tools":[],"version":"1.0.0"})");
}

// Covers the optional parts that the minimal manifest leaves unset, together with values that
// differ from the defaults, so that a field falling back to its default would be noticed.
TEST(ServiceManifest, EveryFieldSurvivesAWriteAndARead)
{
    const ServiceManifest full = manifest(R"({
        "id": "org.demo.clock", "version": "2.1.0-beta.1", "displayName": "Reloj", "scope": "machine",
        "executables": {"linux-x86_64": "bin/clock", "darwin-arm64": "bin/clock-arm"},
        "platformApi": "^1.1.0",
        "dependencies": [{"service": "org.demo.time", "version": ">=1.0.0", "optional": true},
                         {"service": "org.demo.tz", "version": "1.x"}],
        "privileges": {"privilegedOps": ["fs.readProtectedPath"]},
        "permissions": {"darwin": ["tcc:camera", "network"]},
        "activation": {"mode": "on-demand", "idleStopMinutes": 15},
        "schedule": ["daily@07:30"],
        "resources": {"memoryMaxMB": 256, "cpuPercentMax": 50},
        "energy": {"deferrable": true},
        "configSchema": {"type": "object", "properties": {"port": {"type": "integer", "description": "Puerto",
                         "x-risk": "disruptive", "default": 8080, "maximum": 65535}}},
        "migrations": [{"from": "<=1.9.9"}, {"from": "1.x"}],
        "tools": [{"name": "clock.now", "description": "Hora actual", "inputSchema": {"type": "object"}}],
        "toolAccess": ["org.demo.time/*"],
        "events": {"publishes": ["clock.tick"], "subscribes": ["tz.changed"]},
        "tray": {"section": [{"type": "status", "bind": "time"},
                             {"type": "action", "title": "Sincronizar", "tool": "clock.sync", "args": {"force": true}},
                             {"type": "action", "title": "Ahora", "tool": "org.demo.time/now"},
                             {"type": "panel", "title": "Ajustes", "panel": "settings"}],
                 "ownTrayIcon": true},
        "restartPolicy": {"mode": "on-failure", "backoffSeconds": [0, 2], "maxFailures": 3, "window": 60}
    })");
    // These direct checks are needed besides the round trip: a member ignored on reading would be
    // missing from both manifests, and they would still be equal.
    EXPECT_EQ(full.scope, ServiceScope::machine);
    EXPECT_EQ(full.activation, (Activation{Activation::Mode::onDemand, 15}));
    // The second dependency does not mention "optional", which is read as false.
    EXPECT_EQ(full.dependencies.at(1), (ServiceDependency{"org.demo.tz", "1.x", false}));
    ASSERT_TRUE(full.tray);
    EXPECT_EQ(full.tray->section.at(1), TrayItem::action("Sincronizar", "clock.sync", MirvaloJSON::decode(R"({"force":true})")));
    EXPECT_EQ(full.tray->section.at(3), TrayItem::panel("Ajustes", "settings"));
    EXPECT_EQ(full.restartPolicy, (RestartPolicy{RestartPolicy::Mode::onFailure, {0, 2}, 3, 60}));

    const std::string text = encoded(full);
    const ServiceManifest again = manifest(text);
    EXPECT_EQ(again, full);
    // Writing is stable: encoding the manifest that was read back gives the same bytes, not merely
    // an equal structure.
    EXPECT_EQ(encoded(again), text);
    // The action "Ahora" has no arguments, and its key must be left out instead of being written
    // as null.
    EXPECT_EQ(text.find("\"args\":null"), std::string::npos);
}

TEST(ServiceManifest, AbsentAndNullKeysTakeTheirDefaults)
{
    EXPECT_EQ(manifest(minimal(R"("platformApi": null, "scope": null, "tray": null, "restartPolicy": null)")),
              manifest(minimal()));

    // A partial restart policy keeps what it has and takes the rest from the defaults.
    EXPECT_EQ(manifest(minimal(R"("restartPolicy": {})")).restartPolicy, RestartPolicy{});
    // Defaults apply member by member: maxFailures is taken from the text, while the null window
    // becomes 600 and the missing mode and delays take their usual values.
    EXPECT_EQ(manifest(minimal(R"("restartPolicy": {"maxFailures": 3, "window": null})")).restartPolicy,
              (RestartPolicy{RestartPolicy::Mode::always, {1, 5, 30, 120}, 3, 600}));

    // An empty budget is present and is written back empty.
    const ServiceManifest budget = manifest(minimal(R"("resources": {})"));
    // An optional part that is present but empty stays distinct from an absent one, which is not
    // written at all.
    EXPECT_EQ(budget.resources, ResourceBudget{});
    EXPECT_NE(encoded(budget).find(R"("resources":{})"), std::string::npos);

    EXPECT_EQ(manifest(minimal(R"("tray": {})")).tray, TrayContribution{});
    // The minimal text already has "executables", so the key appears twice here; the size of 0
    // shows that the later, empty object is the one used.
    EXPECT_EQ(manifest(minimal(R"("executables": {})")).executables.size(), 0u);
    // The idle time is kept even though the mode falls back to always; reading does not tie the
    // one to the other.
    EXPECT_EQ(manifest(minimal(R"("activation": {"idleStopMinutes": 4})")).activation,
              (Activation{Activation::Mode::always, 4}));

    // A dependency without "optional" is written back with it.
    const ServiceManifest dependent = manifest(minimal(R"("dependencies": [{"service": "a.b", "version": "1.x"}])"));
    EXPECT_FALSE(dependent.dependencies.at(0).optional);
    EXPECT_NE(encoded(dependent).find(R"({"optional":false,"service":"a.b","version":"1.x"})"), std::string::npos);

    // "args": null is no args; other cases' keys are dropped.
    const ServiceManifest tray = manifest(minimal(R"("tray": {"section": [
        {"type": "action", "title": "A", "tool": "t.x", "args": null},
        {"type": "status", "bind": "v", "title": "dropped"}]})"));
    // An item keeps only the members of its own type, so the title given to the status item is
    // gone, both here and in the text written below.
    EXPECT_EQ(tray.tray->section, (std::vector<TrayItem>{TrayItem::action("A", "t.x"), TrayItem::status("v")}));
    EXPECT_EQ(MirvaloJSON::encode(tray.tray->toJSON()),
              R"({"ownTrayIcon":false,"section":[{"title":"A","tool":"t.x","type":"action"},)"
              R"({"bind":"v","type":"status"}]})");
}

TEST(ServiceManifest, UnknownKeysAreIgnoredAndNotWrittenBack)
{
    const ServiceManifest decoded = manifest(minimal(R"("homepage": "x", "restartPolicy": {"jitter": 1},)"
                                                     R"( "tray": {"section": [{"type": "status", "bind": "v", "icon": 1}]})"));
    // An object that holds nothing but an unknown key behaves like an empty one and yields the
    // full default policy.
    EXPECT_EQ(decoded.restartPolicy, RestartPolicy{});
    const std::string text = encoded(decoded);
    // Searching the whole text is enough because none of these names occurs elsewhere in it. The
    // search is case-sensitive, so "icon" does not match the key "ownTrayIcon".
    for (const char* key : {"homepage", "jitter", "icon"}) EXPECT_EQ(text.find(key), std::string::npos) << key;
}

TEST(ServiceManifest, EqualityIgnoresMemberOrderButNotListOrder)
{
    EXPECT_EQ(manifest(minimal(R"("permissions": {"darwin": ["a"], "linux": ["b"]})")),
              manifest(minimal(R"("permissions": {"linux": ["b"], "darwin": ["a"]})")));
    // The two tools differ only in name, so the comparison below can fail to be equal only through
    // their order.
    const std::string one = R"({"name": "a.one", "description": "x", "inputSchema": {}})";
    const std::string two = R"({"name": "a.two", "description": "x", "inputSchema": {}})";
    EXPECT_NE(manifest(minimal(R"("tools": [)" + one + ", " + two + "]")),
              manifest(minimal(R"("tools": [)" + two + ", " + one + "]")));
}

TEST(ServiceManifest, DecodingFailureNamesTheKeyPath)
{
    struct Case {
        std::string json;
        // Dots join member names and "[i]" marks a zero-based list position, as in
        // dependencies[1].version. The path is empty when the document itself is not an object.
        const char* path;
        const char* message; // checked when not null
    };
    // Defaults do not cover required keys, so a null id is refused. The row with id 5 also lacks
    // "executables" and still names id, so the first problem met is the one reported. Modes are
    // matched by their JSON spelling: "onDemand" is the name used in code, and the text must say
    // "on-demand". The window value is one more than a signed 64-bit integer can hold. Errors
    // inside an embedded schema carry the manifest's path in front, as in
    // tools[0].inputSchema.type.
    const Case cases[] = {
        {R"({"version": "1.0.0", "displayName": "R", "executables": {}})", "id", "falta el campo obligatorio"},
        {R"({"id": null, "version": "1.0.0", "displayName": "R", "executables": {}})", "id", nullptr},
        {R"({"id": 5, "version": "1.0.0", "displayName": "R"})", "id", "se esperaba un texto"},
        {R"({"id": "a.b", "version": "1.0.0", "displayName": "R"})", "executables", "falta el campo obligatorio"},
        {R"({"id": "a.b", "version": "1.0.0", "displayName": "R", "executables": {"x": 1}})", "executables.x", nullptr},
        {R"([])", "", "se esperaba un objeto"},
        {minimal(R"("scope": "Machine")"), "scope", nullptr},
        {minimal(R"("platformApi": 1)"), "platformApi", nullptr},
        {minimal(R"("energy": {})"), "energy.deferrable", "falta el campo obligatorio"},
        {minimal(R"("activation": {"mode": "onDemand"})"), "activation.mode", nullptr},
        {minimal(R"("activation": {"idleStopMinutes": 1.5})"), "activation.idleStopMinutes", nullptr},
        {minimal(R"("restartPolicy": {"mode": "sometimes"})"), "restartPolicy.mode", nullptr},
        {minimal(R"("restartPolicy": {"backoffSeconds": [1, 2.5]})"), "restartPolicy.backoffSeconds[1]", nullptr},
        {minimal(R"("restartPolicy": {"window": 9223372036854775808})"), "restartPolicy.window", nullptr},
        {minimal(R"("dependencies": [{"service": "a.b", "version": "1.x"}, {"service": "c.d"}])"),
         "dependencies[1].version", "falta el campo obligatorio"},
        {minimal(R"("permissions": {"darwin": "tcc:camera"})"), "permissions.darwin", nullptr},
        {minimal(R"("tools": [{"name": "a.b", "description": "x", "inputSchema": {"type": "text"}}])"),
         "tools[0].inputSchema.type", nullptr},
        {minimal(R"("configSchema": {"properties": {"port": {"x-risk": "high"}}})"),
         "configSchema.properties.port.x-risk", nullptr},
        {minimal(R"("tray": {"section": [{"type": "status", "bind": "v"}, {"type": "menu"}]})"),
         "tray.section[1].type", "Tipo de tray item desconocido: menu"},
        {minimal(R"("tray": {"section": [{"type": "Status", "bind": "v"}]})"), "tray.section[0].type",
         "Tipo de tray item desconocido: Status"},
        {minimal(R"("tray": {"section": [{"bind": "v"}]})"), "tray.section[0].type", "falta el campo obligatorio"},
        {minimal(R"("tray": {"section": [{"type": "panel", "title": "A"}]})"), "tray.section[0].panel", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            manifest(c.json);
            // Marks a row whose text was accepted; the checks in the catch block would otherwise
            // simply not run.
            ADD_FAILURE() << "decoded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.path(), c.path);
            if (c.message) {
                EXPECT_EQ(error.description(), c.message);
            }
        }
    }
}
