/*
 * Checks the findings that ServiceManifest::validate() returns, mostly by taking a manifest that
 * has none and breaking chosen fields. acceptable() builds that baseline, the local validate()
 * applies a change to a fresh copy, and descriptions() turns the findings into text in the order
 * they were returned. Many tests compare the whole list, so a surplus finding fails just like a
 * missing one. Others run tables of valid and invalid texts and check only whether findings
 * appear, or how many. Two tests decode JSON first, to cover omitted members and key order.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/ServiceManifest.h"

using namespace mirvalo;

namespace {

using Findings = std::vector<std::string>;

// A manifest that satisfies every rule, with something in every examined field.
ServiceManifest acceptable()
{
    // Tests index into these members (dependencies[0], schedule[1], tools[1], migrations[0], the
    // "port" property), so shortening a list here can make their lambdas read out of range.
    ServiceManifest manifest{.id = "org.demo.clock", .version = "1.2.0", .displayName = "Reloj"};
    // The second path starts with "./" to keep that spelling inside the accepted baseline.
    manifest.executables = {{"darwin-x86_64", "bin/clock"}, {"linux-x86_64", "./bin/clock"}};
    manifest.platformApi = ">=1.1";
    manifest.dependencies = {{"org.demo.time", "^1.0.0", false}};
    // Both ends of the accepted time range, so the baseline itself covers midnight and the last
    // minute of the day.
    manifest.schedule = {"daily@00:00", "daily@23:59"};
    // Two tools are needed: the duplicate case renames the second to "clock.now" and expects the
    // finding at index 1.
    manifest.tools = {{"clock.now", "Hora actual", SchemaNode{.type = SchemaType::object}},
                      {"clock.set", "Pone la hora", SchemaNode{}}};
    // One wildcard entry and one that names a single tool, the two accepted forms.
    manifest.toolAccess = {"org.demo.time/*", "org.demo.time/time.get"};
    // "port" has both a description and an x-risk because the lack of either one is a finding of
    // its own.
    manifest.configSchema = SchemaNode{
        .type = SchemaType::object,
        .properties = std::map<std::string, SchemaNode>{
            {"port", SchemaNode{.type = SchemaType::integer, .description = "Puerto", .xRisk = RiskLevel::safe}}}};
    manifest.migrations = {{"1.x"}};
    // Memory first, then CPU percentage. Tests reach through this optional with "->", so it has to
    // be set here.
    manifest.resources = ResourceBudget{256, 50};
    manifest.activation = {Activation::Mode::onDemand, 5};
    // The two trailing limits sit at 1, the lowest value the rule accepts, and the leading 0 in
    // the backoff list shows that only negative delays are refused.
    manifest.restartPolicy = {RestartPolicy::Mode::onFailure, {0, 5}, 1, 1};
    return manifest;
}

// Flattens each finding to "path: [code] message". The order of validate() is kept, so comparing
// two lists also compares the order of the rules.
Findings descriptions(const ServiceManifest& manifest)
{
    Findings texts;
    for (const ManifestValidationError& finding : manifest.validate()) texts.push_back(finding.description());
    return texts;
}

// Builds a new baseline on each call, so a change made by one case cannot leak into the next.
// Changes edit the manifest in place and may combine several edits.
Findings validate(const std::function<void(ServiceManifest&)>& change)
{
    ServiceManifest manifest = acceptable();
    change(manifest);
    return descriptions(manifest);
}

} // namespace

TEST(ManifestValidation, AnAcceptableManifestHasNoFindings)
{
    // Every other test rests on this: if the baseline had a finding, it would show up in each
    // expected list as well.
    EXPECT_EQ(descriptions(acceptable()), Findings{});
    // Only four members are given, which shows that leaving out the others, such as schedule,
    // tools, resources and configSchema, produces no finding after decoding.
    EXPECT_EQ(descriptions(ServiceManifest::decode(MirvaloJSON::parse(
                  R"({"id": "a.b", "version": "0.0.1", "displayName": "X", "executables": {"linux-x86_64": "x"}})"))),
              Findings{});
}

TEST(ManifestValidation, EachRuleReportsItsCodePathAndMessage)
{
    // The rule text is just a label for failure output; the comparison uses the change and the
    // expected line.
    struct Case {
        const char* rule;
        std::function<void(ServiceManifest&)> change;
        const char* expected;
    };
    // Each change must break exactly one rule. Blank checks go beyond ASCII: U+3000 in displayName
    // and U+00A0 in a tool description both count as empty. List findings carry the index of the
    // bad element, so changing schedule[1] is reported at "schedule[1]" although schedule[0] stays
    // valid.
    const Case cases[] = {
        {"id", [](ServiceManifest& m) { m.id = "clock"; },
         "id: [id.invalid] 'clock' no es un identificador reverse-DNS válido (minúsculas, ≥2 segmentos)"},
        {"version", [](ServiceManifest& m) { m.version = "1.0"; },
         "version: [version.invalid] '1.0' no es semver (major.minor.patch)"},
        {"displayName", [](ServiceManifest& m) { m.displayName = " \t\u3000"; },
         "displayName: [displayName.empty] displayName no puede estar vacío"},
        {"platformApi", [](ServiceManifest& m) { m.platformApi = "~1.1"; },
         "platformApi: [platformApi.invalid] '~1.1' no es un constraint válido (exacta, >=, ^, N.x)"},
        {"executables empty", [](ServiceManifest& m) { m.executables.clear(); },
         "executables: [executables.empty] se requiere al menos una variante <os>-<arch>"},
        {"executable key", [](ServiceManifest& m) { m.executables["macos-arm64"] = "bin/clock"; },
         "executables.macos-arm64: [executables.badKey] 'macos-arm64' no es <os>-<arch> válido "
         "(darwin|linux|windows - arm64|x86_64)"},
        {"executable path", [](ServiceManifest& m) { m.executables["linux-x86_64"] = "/usr/bin/clock"; },
         "executables.linux-x86_64: [executables.badPath] la ruta debe ser relativa al bundle y sin '..'"},
        {"dependency service", [](ServiceManifest& m) { m.dependencies[0].service = "Org.demo.time"; },
         "dependencies[0].service: [dependency.badService] 'Org.demo.time' no es un id de servicio válido"},
        {"dependency version", [](ServiceManifest& m) { m.dependencies[0].version = ">1.0"; },
         "dependencies[0].version: [dependency.badConstraint] '>1.0' no es un constraint válido"},
        {"schedule", [](ServiceManifest& m) { m.schedule[1] = "daily@24:00"; },
         "schedule[1]: [schedule.badFormat] 'daily@24:00' no es 'daily@HH:MM'"},
        {"tool name", [](ServiceManifest& m) { m.tools[1].name = "set"; },
         "tools[1].name: [tool.badName] 'set' no es un nombre de tool válido (segmentos separados por punto)"},
        {"tool description", [](ServiceManifest& m) { m.tools[0].description = "\u00a0"; },
         "tools[0].description: [tool.noDescription] toda tool exige description (es el contrato que leen agentes y "
         "humanos)"},
        {"tool duplicate", [](ServiceManifest& m) { m.tools[1].name = "clock.now"; },
         "tools[1].name: [tool.duplicate] tool 'clock.now' duplicada"},
        {"tool access", [](ServiceManifest& m) { m.toolAccess[1] = "org.demo.time"; },
         "toolAccess[1]: [toolAccess.badEntry] 'org.demo.time' no es '<serviceId>/<tool>' ni '<serviceId>/*'"},
        {"migration", [](ServiceManifest& m) { m.migrations[0].from = "1.x.x"; },
         "migrations[0].from: [migration.badFrom] '1.x.x' no es un rango de versión válido"},
        {"restart policy", [](ServiceManifest& m) { m.restartPolicy.window = 0; },
         "restartPolicy: [restartPolicy.invalid] maxFailures ≥ 1, window ≥ 1 y backoffSeconds no vacío y sin negativos"},
        {"memory", [](ServiceManifest& m) { m.resources->memoryMaxMB = 0; },
         "resources.memoryMaxMB: [resources.invalid] memoryMaxMB debe ser ≥ 1"},
        {"cpu", [](ServiceManifest& m) { m.resources->cpuPercentMax = 101; },
         "resources.cpuPercentMax: [resources.invalid] cpuPercentMax debe estar entre 1 y 100"},
        {"activation", [](ServiceManifest& m) { m.activation.idleStopMinutes = 0; },
         "activation.idleStopMinutes: [activation.invalid] idleStopMinutes debe ser ≥ 1"},
    };
    // The expected list has one element, so a case also proves that no other rule reacts. With
    // cpuPercentMax at 101, for example, memoryMaxMB is still 256 and adds nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(validate(c.change), Findings{c.expected});
    }
}

// Looks at the structured finding instead of its rendered text, so a swap of code and path could
// not hide behind description().
TEST(ManifestValidation, FindingsCarryTheirParts)
{
    // A lambda called on the spot lets the result be const although the manifest must be modified
    // first.
    const std::vector<ManifestValidationError> found = [] {
        ServiceManifest manifest = acceptable();
        manifest.version = "1.0";
        return manifest.validate();
    }();
    // ASSERT rather than EXPECT: the test has to stop here if the list is empty, because the next
    // line reads found[0].
    ASSERT_EQ(found.size(), 1u);
    // The fields are in the order code, path, message, while the rendered text puts the path
    // first.
    EXPECT_EQ(found[0], (ManifestValidationError{"version.invalid", "version", "'1.0' no es semver (major.minor.patch)"}));
}

// The sequence of findings follows the rules in validate(), not the order in which the manifest
// was changed.
TEST(ManifestValidation, FindingsComeInRuleOrder)
{
    // The three edits run from the last rule to the first, so a list in edit order would come out
    // reversed and fail.
    EXPECT_EQ(validate([](ServiceManifest& m) {
                  m.restartPolicy.maxFailures = 0;
                  m.displayName = "";
                  m.id = "Org.demo.clock";
              }),
              (Findings{"id: [id.invalid] 'Org.demo.clock' no es un identificador reverse-DNS válido (minúsculas, ≥2 "
                        "segmentos)",
                        "displayName: [displayName.empty] displayName no puede estar vacío",
                        "restartPolicy: [restartPolicy.invalid] maxFailures ≥ 1, window ≥ 1 y backoffSeconds no vacío y "
                        "sin negativos"}));

    // Every rule broken at once, set up in reverse order.
    ServiceManifest manifest = acceptable();
    // A negative value breaks the same rule as 0, since the bound is at least 1.
    manifest.activation.idleStopMinutes = -1;
    // Both members are out of range, and each gets its own finding, memory before CPU.
    manifest.resources = ResourceBudget{-5, 0};
    manifest.restartPolicy.backoffSeconds = {};
    manifest.migrations = {{"x"}};
    // Only the description is dropped. The x-risk stays, so "configSchema.port" appears once in
    // the list below instead of twice.
    manifest.configSchema->properties->at("port").description.reset();
    manifest.toolAccess = {"*"};
    // The first tool breaks the name and description rules. The second breaks the name rule and
    // repeats the name "a", so it gets badName and then duplicate.
    manifest.tools = {{"a", "", SchemaNode{}}, {"a", "Otra", SchemaNode{}}};
    manifest.schedule = {"weekly@07:30"};
    manifest.dependencies = {{"x", "y", true}};
    // Written with "z-arm" first but reported after "linux-arm64", as keys are walked in order.
    // "z-arm" has a bad key and a path containing "..", giving two findings; "linux-arm64" fails
    // only for its empty path.
    manifest.executables = {{"z-arm", "a/../b"}, {"linux-arm64", ""}};
    manifest.platformApi = "";
    manifest.displayName = "\t";
    manifest.version = "";
    manifest.id = "";
    std::vector<std::string> codes;
    // Path and code are enough here, since the order is what matters and the messages are compared
    // in other tests.
    for (const ManifestValidationError& finding : manifest.validate()) codes.push_back(finding.path + " " + finding.code);
    // There are 21 findings. executables.empty is not among them because it needs an empty map,
    // which would leave no key or path to report.
    EXPECT_EQ(codes, (std::vector<std::string>{
                         "id id.invalid",
                         "version version.invalid",
                         "displayName displayName.empty",
                         "platformApi platformApi.invalid",
                         "executables.linux-arm64 executables.badPath",
                         "executables.z-arm executables.badKey",
                         "executables.z-arm executables.badPath",
                         "dependencies[0].service dependency.badService",
                         "dependencies[0].version dependency.badConstraint",
                         "schedule[0] schedule.badFormat",
                         "tools[0].name tool.badName",
                         "tools[0].description tool.noDescription",
                         "tools[1].name tool.badName",
                         "tools[1].name tool.duplicate",
                         "toolAccess[0] toolAccess.badEntry",
                         "configSchema.port configSchema.undocumented",
                         "migrations[0].from migration.badFrom",
                         "restartPolicy restartPolicy.invalid",
                         "resources.memoryMaxMB resources.invalid",
                         "resources.cpuPercentMax resources.invalid",
                         "activation.idleStopMinutes activation.invalid",
                     }));
}

// A prefix or suffix around a valid text must make it invalid, line breaks included.
TEST(ManifestValidation, PatternsMustMatchTheWholeText)
{
    struct Case {
        const char* text;
        bool serviceId;
    };
    // Segments may be all digits ("1.2") and may hold a double hyphen inside ("demo--x"), but a
    // hyphen at the start or end of a segment is refused, as are empty segments, capitals and
    // underscores.
    const Case ids[] = {
        {"org.demo.clock", true}, {"a.b", true}, {"1.2", true}, {"org.demo--x.clock", true},
        {"clock", false}, {"Org.demo.clock", false}, {"org.demo.", false}, {"org.-demo.clock", false},
        {"org..clock", false}, {"org_demo.clock", false}, {"", false}, {"org.demo-.clock", false},
        // ICU's "$" alone would let a final line break through.
        {"org.demo.clock\n", false}, {"org.demo.clock\r\n", false}, {" org.demo.clock", false},
    };
    for (const Case& c : ids) {
        ServiceManifest manifest = acceptable();
        manifest.id = c.text;
        // The failing text is printed in quotes so that leading spaces and empty input remain
        // visible in the output.
        EXPECT_EQ(manifest.validate().empty(), c.serviceId) << '"' << c.text << '"';
    }
    // The map is replaced by a single entry with a good path, leaving the key as the one fault.
    // The line break is copied as is into both the path and the message.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.executables = {{"linux-x86_64\n", "bin/clock"}}; }),
              Findings{"executables.linux-x86_64\n: [executables.badKey] 'linux-x86_64\n' no es <os>-<arch> válido "
                       "(darwin|linux|windows - arm64|x86_64)"});
    EXPECT_EQ(validate([](ServiceManifest& m) { m.schedule = {"daily@07:30\n"}; }),
              Findings{"schedule[0]: [schedule.badFormat] 'daily@07:30\n' no es 'daily@HH:MM'"});
    // For the next three fields a count of one is enough: the same text without its final line
    // break is accepted elsewhere in these tests.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.tools[0].name = "clock.now\n"; }).size(), 1u);
    EXPECT_EQ(validate([](ServiceManifest& m) { m.toolAccess = {"org.demo.time/clock.now\n"}; }).size(), 1u);
    EXPECT_EQ(validate([](ServiceManifest& m) { m.dependencies[0].service = "org.demo.time\n"; }).size(), 1u);
}

// Versions and constraints differ in how they treat surrounding spaces: " 1.0.0" is refused as a
// version, while " 1.x " passes as a constraint.
TEST(ManifestValidation, VersionAndConstraintTexts)
{
    // A pre-release suffix is allowed, but all three numbers are required and nothing is trimmed.
    const std::pair<const char*, bool> versions[] = {
        {"1.0.0", true}, {"1.0.0-beta.2", true}, {"1.0", false}, {" 1.0.0", false}, {"1.0.0\n", false}};
    for (const auto& [text, valid] : versions) {
        // Capturing the structured binding "text" in a lambda needs C++20.
        EXPECT_EQ(validate([&](ServiceManifest& m) { m.version = text; }).empty(), valid) << '"' << text << '"';
    }
    // "1.x" is a range but "1.x.x" is not, and of the comparison operators ">=" passes while a
    // bare ">" does not.
    const std::pair<const char*, bool> constraints[] = {
        {"1.x", true}, {">=1.1", true}, {"^1.1.0", true}, {"1.1.0", true}, {" 1.x ", true},
        {"1.x.x", false}, {"~1.1", false}, {">1.0", false}, {"", false}};
    // The same table goes through platformApi, a dependency version and a migration source, so the
    // three fields must accept the same grammar.
    for (const auto& [text, valid] : constraints) {
        SCOPED_TRACE(text);
        EXPECT_EQ(validate([&](ServiceManifest& m) { m.platformApi = text; }).empty(), valid);
        EXPECT_EQ(validate([&](ServiceManifest& m) { m.dependencies[0].version = text; }).empty(), valid);
        EXPECT_EQ(validate([&](ServiceManifest& m) { m.migrations[0].from = text; }).empty(), valid);
    }
}

// Executables are reported by ascending key, whatever order the JSON text had.
TEST(ManifestValidation, ExecutablesAreWalkedInKeyOrder)
{
    // Decoded from a file whose order differs from code-point order.
    const ServiceManifest manifest = ServiceManifest::decode(MirvaloJSON::parse(
        R"({"id": "a.b", "version": "1.0.0", "displayName": "X",)"
        R"( "executables": {"macos-arm64": "/bin/clock", "darwin-arm64": "bin/clock", "Linux-x86_64": "bin/x"}})"));
    // Capital 'L' (0x4C) sorts before 'm' (0x6D), so "Linux-x86_64" comes first although it is
    // last in the text. "darwin-arm64" is valid and stays silent. "macos-arm64" has a bad key and
    // an absolute path, with the key finding first.
    EXPECT_EQ(descriptions(manifest),
              (Findings{"executables.Linux-x86_64: [executables.badKey] 'Linux-x86_64' no es <os>-<arch> válido "
                        "(darwin|linux|windows - arm64|x86_64)",
                        "executables.macos-arm64: [executables.badKey] 'macos-arm64' no es <os>-<arch> válido "
                        "(darwin|linux|windows - arm64|x86_64)",
                        "executables.macos-arm64: [executables.badPath] la ruta debe ser relativa al bundle y sin '..'"}));

    // The ".." check covers the whole text and not just path segments: "bin/clock..old" is refused
    // although it never leaves its folder.
    const std::pair<const char*, bool> paths[] = {
        {"bin/clock", true}, {"./bin/clock", true}, {"", false}, {"/usr/bin/clock", false},
        {"bin/../clock", false}, {"bin/clock..old", false}, {"..", false}};
    for (const auto& [path, valid] : paths) {
        // Assigning through operator[] replaces the baseline path under an existing key, so the
        // number of executables stays at two.
        EXPECT_EQ(validate([&](ServiceManifest& m) { m.executables["linux-x86_64"] = path; }).empty(), valid)
            << '"' << path << '"';
    }
    // Here the key is new and joins the two baseline entries; together they cover the three
    // systems and both architectures.
    for (const char* key : {"darwin-arm64", "linux-arm64", "windows-x86_64"}) {
        EXPECT_EQ(validate([&](ServiceManifest& m) { m.executables[key] = "x"; }), Findings{}) << key;
    }
    // Unknown architecture, unknown system, missing hyphen and a surplus part. The path "x" is
    // valid, so the single finding has to come from the key.
    for (const char* key : {"darwin-x86", "freebsd-x86_64", "linux_x86_64", "darwin-arm64-x"}) {
        EXPECT_EQ(validate([&](ServiceManifest& m) { m.executables[key] = "x"; }).size(), 1u) << key;
    }
}

// Tables of accepted and refused texts for three small grammars, each placed alone in its list so
// that neighbours cannot add findings.
TEST(ManifestValidation, ScheduleEntriesToolNamesAndAccessEntries)
{
    // Hours run from 00 to 23 and minutes from 00 to 59. Two digits are required, so "7:30" fails,
    // and "daily" must be lower case.
    const std::pair<const char*, bool> schedules[] = {
        {"daily@00:00", true}, {"daily@23:59", true}, {"daily@19:05", true}, {"daily@24:00", false},
        {"daily@7:30", false}, {"Daily@07:30", false}, {"weekly@07:30", false}, {"daily@07:60", false}};
    for (const auto& [entry, valid] : schedules) {
        EXPECT_EQ(validate([&](ServiceManifest& m) { m.schedule = {entry}; }).empty(), valid) << entry;
    }

    // Tool names allow capitals, underscores and hyphens, which service ids do not all allow, but
    // still need at least two non-empty segments. Letters outside ASCII, as in "año", are refused.
    const std::pair<const char*, bool> names[] = {
        {"clock.now", true}, {"Clock_A.get-Time", true}, {"clock.now.utc", true},
        {"clock", false}, {"clock..now", false}, {"clock now", false}, {".clock", false}, {"reloj.año", false}};
    for (const auto& [name, valid] : names) {
        // A list with one tool rules out the duplicate finding, and a filled description rules out
        // the other, leaving the name to decide the result.
        EXPECT_EQ(validate([&](ServiceManifest& m) { m.tools = {{name, "Una tool", {}}}; }).empty(), valid) << name;
    }

    // Slashes before the service id are tolerated, even two of them, while a double slash between
    // id and tool is refused. "*" may stand only for the whole tool part: "**" fails, and so does
    // a wildcard in place of the service id.
    const std::pair<const char*, bool> entries[] = {
        {"org.demo.clock/clock.now", true}, {"org.demo.clock/*", true}, {"/org.demo.clock/clock.now", true},
        {"//org.demo.clock/*", true},
        {"org.demo.clock", false}, {"org.demo.clock/", false}, {"org.demo.clock//clock.now", false},
        {"org.demo.clock/clock.now/x", false}, {"org.demo.clock/**", false}, {"Org.demo.clock/*", false},
        {"", false}, {"/", false}, {"*/clock.now", false}};
    for (const auto& [entry, valid] : entries) {
        EXPECT_EQ(validate([&](ServiceManifest& m) { m.toolAccess = {entry}; }).empty(), valid) << entry;
    }
}

// The first use of a name is never reported; each later use is, at its own index.
TEST(ManifestValidation, EveryLaterDuplicateToolIsReported)
{
    EXPECT_EQ(validate([](ServiceManifest& m) {
                  // Three equal names give two findings, at indexes 1 and 2. The descriptions are
                  // filled in so that nothing else is reported.
                  m.tools = {{"clock.now", "a", {}}, {"clock.now", "b", {}}, {"clock.now", "c", {}}};
              }),
              (Findings{"tools[1].name: [tool.duplicate] tool 'clock.now' duplicada",
                        "tools[2].name: [tool.duplicate] tool 'clock.now' duplicada"}));
    // A badly named tool counts for duplicates too.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.tools = {{"bad", "a", {}}, {"bad", "b", {}}}; }).size(), 3u);
}

// Description and x-risk are checked separately for a configuration field.
TEST(ManifestValidation, UndocumentedConfigurationFields)
{
    // An empty node lacks both, so it yields two findings with the same path and code. Only the
    // message tells them apart, and the description comes first.
    EXPECT_EQ(validate([](ServiceManifest& m) {
                  m.configSchema = SchemaNode{.properties = std::map<std::string, SchemaNode>{{"port", SchemaNode{}}}};
              }),
              (Findings{"configSchema.port: [configSchema.undocumented] todo campo de configuración exige description",
                        "configSchema.port: [configSchema.undocumented] todo campo de configuración exige x-risk "
                        "(safe|disruptive|dangerous)"}));
    // The schema is optional, and without one there are no fields to document.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.configSchema.reset(); }), Findings{});
}

// Each limit is tried at or just past its boundary, along with the unset values that skip the
// check.
TEST(ManifestValidation, RestartPolicyResourcesAndActivationBounds)
{
    // One restart-policy finding however many of its conditions fail.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.restartPolicy = {RestartPolicy::Mode::never, {}, 0, 0}; }).size(), 1u);
    // A single negative delay is enough to fail, even after a valid one.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.restartPolicy.backoffSeconds = {5, -1}; }).size(), 1u);
    // Lowest accepted policy: one delay of zero and both limits at 1.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.restartPolicy = {RestartPolicy::Mode::always, {0}, 1, 1}; }),
              Findings{});

    // Unlike the restart policy, resource limits are reported one by one, so two bad values give
    // two findings.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.resources = ResourceBudget{0, 101}; }),
              (Findings{"resources.memoryMaxMB: [resources.invalid] memoryMaxMB debe ser ≥ 1",
                        "resources.cpuPercentMax: [resources.invalid] cpuPercentMax debe estar entre 1 y 100"}));
    // Together with the 100 in the next check, this fixes the accepted CPU range at 1 to 100, both
    // ends included.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.resources = ResourceBudget{1, 1}; }), Findings{});
    EXPECT_EQ(validate([](ServiceManifest& m) { m.resources = ResourceBudget{std::nullopt, 100}; }), Findings{});
    // Unset limits are not treated as zero: an empty budget passes, as does having no budget at
    // all.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.resources = ResourceBudget{}; }), Findings{});
    EXPECT_EQ(validate([](ServiceManifest& m) { m.resources.reset(); }), Findings{});
    // A missing memory limit does not stop the CPU limit from being checked.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.resources = ResourceBudget{std::nullopt, 0}; }).size(), 1u);

    EXPECT_EQ(validate([](ServiceManifest& m) { m.activation = {Activation::Mode::onDemand, 0}; }).size(), 1u);
    // idleStopMinutes matters only in onDemand mode. The same 0 that was refused above passes when
    // the mode is always.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.activation = {Activation::Mode::always, 0}; }), Findings{});
    // Leaving the minutes unset is allowed in onDemand mode too.
    EXPECT_EQ(validate([](ServiceManifest& m) { m.activation = {Activation::Mode::onDemand, std::nullopt}; }),
              Findings{});
}

// Messages quote bad input raw, so they may contain quotes and line breaks. Code that shows or
// logs them has to cope with that.
TEST(ManifestValidation, OffendingTextsAreSplicedUnchanged)
{
    EXPECT_EQ(validate([](ServiceManifest& m) { m.version = "1'0\n\"x"; }),
              Findings{"version: [version.invalid] '1'0\n\"x' no es semver (major.minor.patch)"});
}
