// Semantic versions and version constraints: parsing never fails, a parsed version reads back
// from its description, the order is a total order consistent with equality, and a parsed
// constraint reads back from its text and agrees with the order where its form says so.
//
// Input: lines: a version, a constraint, another version.

#include <compare>
#include <string>

#include "MirvaloProtocol/SemVer.h"
#include "fuzz/FuzzSupport.h"

using namespace mirvalo;

namespace {

std::optional<SemVer> parseVersion(std::string_view text)
{
    const std::optional<SemVer> version = SemVer::parse(text);
    if (version) {
        const std::string description = version->description();
        const std::optional<SemVer> again = SemVer::parse(description);
        fuzz::check(again && *again == *version, "la descripción de una versión no se lee igual", description);
        fuzz::check((*version <=> *version) == 0, "una versión no es igual a sí misma", description);
    }
    return version;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::string_view> lines = fuzz::split(fuzz::asText(data, size), "\n");
    const std::optional<SemVer> first = parseVersion(lines[0]);
    const std::optional<SemVer> second = lines.size() > 2 ? parseVersion(lines[2]) : std::nullopt;

    if (first && second) {
        const std::strong_ordering order = *first <=> *second;
        fuzz::check((*second <=> *first) == (0 <=> order), "el orden no es antisimétrico");
        fuzz::check((order == 0) == (*first == *second), "orden e igualdad no coinciden");
    }

    if (lines.size() < 2) return 0;
    const std::optional<VersionConstraint> constraint = VersionConstraint::parse(lines[1]);
    if (!constraint) return 0;
    const std::optional<VersionConstraint> again = VersionConstraint::parse(constraint->raw());
    fuzz::check(again && *again == *constraint, "el texto de una restricción no se lee igual", constraint->raw());

    for (const std::optional<SemVer>& version : {first, second}) {
        if (!version) continue;
        const bool satisfied = constraint->isSatisfiedBy(*version);
        if (const auto* exact = std::get_if<VersionConstraint::Exact>(&constraint->form()))
            fuzz::check(satisfied == (*version == exact->version), "una restricción exacta no es la igualdad");
        if (const auto* atLeast = std::get_if<VersionConstraint::GreaterOrEqual>(&constraint->form()))
            fuzz::check(satisfied == (*version >= atLeast->version), "una restricción >= no sigue el orden");
        if (const auto* caret = std::get_if<VersionConstraint::Caret>(&constraint->form()))
            fuzz::check(!satisfied || *version >= caret->version, "una restricción ^ admite una versión menor");
    }
    return 0;
}
