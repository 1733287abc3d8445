// The platform's rules for a decoded service manifest.
#include "MirvaloProtocol/ManifestValidation.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include "MirvaloProtocol/ICUText.h"
#include "MirvaloProtocol/SemVer.h"
#include "MirvaloProtocol/ServiceManifest.h"
#include "MirvaloProtocol/TextTrim.h"

namespace mirvalo {

// Puts the path first, so a blank display name reads "displayName: [displayName.empty] displayName
// no puede estar vacío".
std::string ManifestValidationError::description() const
{
    return path + ": [" + code + "] " + message;
}

namespace {

// The rules' patterns carry "^" and "$", but a text must match them whole: ICU's "$" also
// matches before a final line break, which would let "org.demo.clock\n" pass as an id.
bool matchesWhole(const std::shared_ptr<const ICUText::Regex>& pattern, std::string_view text)
{
    return pattern->matchesWhole(text);
}

bool isServiceId(std::string_view text)
{
    // Compiled once, on the first call, and shared by later ones. Each segment starts and ends
    // with a lowercase letter or digit, with hyphens only between, and the final "+" demands a
    // second segment: "org.demo-app.clock" passes, "clock", "org.-demo" and "Org.demo" do not.
    static const auto pattern =
        ICUText::Regex::compile(R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$)");
    return matchesWhole(pattern, text);
}

bool isPlatformKey(std::string_view text)
{
    // Three systems times two architectures make six accepted keys; another spelling of an
    // architecture, such as "linux-amd64", is refused.
    static const auto pattern = ICUText::Regex::compile(R"(^(darwin|linux|windows)-(arm64|x86_64)$)");
    return matchesWhole(pattern, text);
}

bool isScheduleEntry(std::string_view text)
{
    // Both fields need two digits and the hour stops at 23: "daily@07:30" passes, "daily@7:30" and
    // "daily@24:00" do not.
    static const auto pattern = ICUText::Regex::compile(R"(^daily@([01][0-9]|2[0-3]):[0-5][0-9]$)");
    return matchesWhole(pattern, text);
}

bool isToolName(std::string_view text)
{
    // Looser than a service id: capitals and underscores are allowed and a hyphen may stand at
    // either end of a segment. At least one dot is still needed, so "clock.now" passes and "clock"
    // does not.
    static const auto pattern = ICUText::Regex::compile(R"(^[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)+$)");
    return matchesWhole(pattern, text);
}

bool isConstraint(const std::string& text)
{
    // Only the success of the parse counts here; the constraint itself is thrown away.
    return VersionConstraint::parse(text).has_value();
}

// An executable's path must stay inside the bundle.
bool isBundlePath(std::string_view path)
{
    // The empty test comes first because front() needs a character. The search for ".." looks at
    // the text, not at path segments, so "bin/a..b" is refused along with "../a".
    return !path.empty() && path.front() != '/' && path.find("..") == std::string_view::npos;
}

// "<serviceId>/<tool>" or "<serviceId>/*". Slashes at the start are skipped; the tool part is
// everything after the next slash, unchanged.
bool isAccessEntry(std::string_view entry)
{
    // For "//org.demo.clock/time.now", start is 2; the view then begins at "org", the slash is
    // found at 14, and the parts are "org.demo.clock" and "time.now".
    const std::size_t start = entry.find_first_not_of('/');
    if (start == std::string_view::npos) return false;
    entry.remove_prefix(start);
    const std::size_t slash = entry.find('/');
    // Both parts must have text: "org.demo.clock" has no slash, and "org.demo.clock/" has it as
    // the last character, so both are refused.
    if (slash == std::string_view::npos || slash + 1 == entry.size()) return false;
    const std::string_view service = entry.substr(0, slash);
    const std::string_view tool = entry.substr(slash + 1);
    // A second slash stays in the tool part, where the tool pattern refuses it:
    // "org.demo.clock/a/b" fails on "a/b".
    return isServiceId(service) && (tool == "*" || isToolName(tool));
}

std::string indexed(std::string_view list, std::size_t index)
{
    return std::string(list) + "[" + std::to_string(index) + "]";
}

std::string quoted(const std::string& text)
{
    return "'" + text + "'";
}

} // namespace

// Runs all the checks without stopping at the first problem, so one call gives the full list, in
// the order of the checks below. An empty list means that no rule was broken.
std::vector<ManifestValidationError> ServiceManifest::validate() const
{
    std::vector<ManifestValidationError> findings;
    // Holds findings by reference, so it is usable only inside this call. The strings come by
    // value and are moved into the list.
    const auto report = [&findings](std::string code, std::string path, std::string message) {
        findings.push_back({std::move(code), std::move(path), std::move(message)});
    };

    if (!isServiceId(id))
        report("id.invalid", "id", quoted(id) + " no es un identificador reverse-DNS válido (minúsculas, ≥2 segmentos)");
    if (!SemVer::parse(version))
        report("version.invalid", "version", quoted(version) + " no es semver (major.minor.patch)");
    if (TextTrim::isBlank(displayName))
        report("displayName.empty", "displayName", "displayName no puede estar vacío");
    if (!isConstraint(platformApi))
        report("platformApi.invalid", "platformApi",
               quoted(platformApi) + " no es un constraint válido (exacta, >=, ^, N.x)");

    // An empty map gives this one finding, and the loop below then has nothing to visit.
    if (executables.empty())
        report("executables.empty", "executables", "se requiere al menos una variante <os>-<arch>");
    // The map keeps its keys in byte order, which for UTF-8 is code-point order.
    for (const auto& [key, path] : executables) {
        // Key and path are tested separately, so one entry can give two findings; both carry the
        // key in their path.
        if (!isPlatformKey(key))
            report("executables.badKey", "executables." + key,
                   quoted(key) + " no es <os>-<arch> válido (darwin|linux|windows - arm64|x86_64)");
        if (!isBundlePath(path))
            report("executables.badPath", "executables." + key, "la ruta debe ser relativa al bundle y sin '..'");
    }

    for (std::size_t i = 0; i < dependencies.size(); ++i) {
        // The index in the paths counts from zero: a bad service in the second dependency is
        // reported at "dependencies[1].service".
        const ServiceDependency& dependency = dependencies[i];
        if (!isServiceId(dependency.service))
            report("dependency.badService", indexed("dependencies", i) + ".service",
                   quoted(dependency.service) + " no es un id de servicio válido");
        if (!isConstraint(dependency.version))
            report("dependency.badConstraint", indexed("dependencies", i) + ".version",
                   quoted(dependency.version) + " no es un constraint válido");
    }

    for (std::size_t i = 0; i < schedule.size(); ++i)
        if (!isScheduleEntry(schedule[i]))
            report("schedule.badFormat", indexed("schedule", i), quoted(schedule[i]) + " no es 'daily@HH:MM'");

    // The views point into the names held by tools, which this const method does not change, so no
    // name is copied.
    std::set<std::string_view> toolNames;
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const ToolDescriptor& tool = tools[i];
        const std::string path = indexed("tools", i);
        if (!isToolName(tool.name))
            report("tool.badName", path + ".name",
                   quoted(tool.name) + " no es un nombre de tool válido (segmentos separados por punto)");
        if (TextTrim::isBlank(tool.description))
            report("tool.noDescription", path + ".description",
                   "toda tool exige description (es el contrato que leen agentes y humanos)");
        // insert reports false when the name is already there, so the first use is not flagged and
        // three equal names give two findings. A malformed name takes part too, and can be
        // reported both as bad and as duplicate.
        if (!toolNames.insert(tool.name).second)
            report("tool.duplicate", path + ".name", "tool " + quoted(tool.name) + " duplicada");
    }

    for (std::size_t i = 0; i < toolAccess.size(); ++i)
        if (!isAccessEntry(toolAccess[i]))
            report("toolAccess.badEntry", indexed("toolAccess", i),
                   quoted(toolAccess[i]) + " no es '<serviceId>/<tool>' ni '<serviceId>/*'");

    // Without a schema there is nothing to check. Path and message come from the schema's own
    // walk; only the code is added here.
    if (configSchema)
        for (SchemaViolation& violation : configSchema->configDocumentationViolations("configSchema"))
            report("configSchema.undocumented", std::move(violation.path), std::move(violation.message));

    for (std::size_t i = 0; i < migrations.size(); ++i)
        if (!isConstraint(migrations[i].from))
            report("migration.badFrom", indexed("migrations", i) + ".from",
                   quoted(migrations[i].from) + " no es un rango de versión válido");

    // Zero is an accepted delay. For an empty list any_of gives false, which is why emptiness has
    // its own test below.
    const bool negativeBackoff = std::any_of(restartPolicy.backoffSeconds.begin(), restartPolicy.backoffSeconds.end(),
                                             [](std::int64_t seconds) { return seconds < 0; });
    // The four conditions share one finding, so a policy that breaks several of them is still
    // reported once.
    if (restartPolicy.maxFailures < 1 || restartPolicy.window < 1 || restartPolicy.backoffSeconds.empty()
        || negativeBackoff)
        report("restartPolicy.invalid", "restartPolicy",
               "maxFailures ≥ 1, window ≥ 1 y backoffSeconds no vacío y sin negativos");

    // A limit that is not set is not checked. The bounds 1 and 100 are themselves accepted, and
    // both limits can be reported under the same code with different paths.
    if (resources) {
        if (resources->memoryMaxMB && *resources->memoryMaxMB < 1)
            report("resources.invalid", "resources.memoryMaxMB", "memoryMaxMB debe ser ≥ 1");
        if (resources->cpuPercentMax && (*resources->cpuPercentMax < 1 || *resources->cpuPercentMax > 100))
            report("resources.invalid", "resources.cpuPercentMax", "cpuPercentMax debe estar entre 1 y 100");
    }

    // The idle time is looked at only in onDemand mode; under another mode a value of 0 gives no
    // finding.
    if (activation.mode == Activation::Mode::onDemand && activation.idleStopMinutes && *activation.idleStopMinutes < 1)
        report("activation.invalid", "activation.idleStopMinutes", "idleStopMinutes debe ser ≥ 1");

    return findings;
}

} // namespace mirvalo
