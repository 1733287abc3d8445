/*
 * Checks the start-up levels and the findings that a dependency graph works out from a list of
 * services. A table of small graphs runs through one parameterized test, which turns both results
 * into text and compares them with the row. Two further tests look at what the text cannot show:
 * which node stays when an id comes twice, and how errors compare. Levels and findings are
 * separate results, so a graph with findings can still have an order, and one with a cycle can
 * have no findings.
 */
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "mirvalo_agentd/supervision/DependencyGraph.h"

using namespace mirvalo;

namespace {

using Levels = DependencyGraph::Levels;

// The default constraint is met by the plain versions in the table, such as 1.0.0, so a row that
// names just the service is about presence and order.
ServiceDependency needs(std::string service, std::string version = ">=0.0.0", bool optional = false)
{
    return ServiceDependency{std::move(service), std::move(version), optional};
}

ServiceDependency mayUse(std::string service, std::string version = ">=0.0.0")
{
    return needs(std::move(service), std::move(version), true);
}

// Keeps the order of the findings, since the rows check that too.
std::vector<std::string> descriptions(const std::vector<DependencyGraph::GraphError>& findings)
{
    std::vector<std::string> texts;
    for (const auto& finding : findings) texts.push_back(finding.description());
    return texts;
}

// The levels as "[c] [a, b]", or the cycle's description.
std::string orderText(const DependencyGraph::StartupOrder& order)
{
    // The order holds either levels or an error, so one expected string serves both outcomes; an
    // empty graph gives an empty string.
    if (const auto* error = std::get_if<DependencyGraph::GraphError>(&order)) return error->description();
    std::string text;
    for (const auto& level : std::get<Levels>(order)) {
        if (!text.empty()) text += " ";
        text += "[";
        // The comma goes before each id but the first: {"a", "b"} becomes "a, b".
        for (std::size_t i = 0; i < level.size(); ++i) text += (i ? ", " : "") + level[i];
        text += "]";
    }
    return text;
}

// One row of the table. For a graph with a cycle, `order` holds the cycle's description instead of
// levels.
struct GraphCase {
    std::string name;
    std::vector<DependencyGraph::Service> services;
    std::string order;                 // orderText of the start-up order
    std::vector<std::string> findings; // descriptions of validateDependencies()
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of GraphCase. Without
// it a failure would print the struct's raw bytes.
void PrintTo(const GraphCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

class DependencyGraphCases : public testing::TestWithParam<GraphCase> {};

// Both questions go to the same const graph. The cycle rows expect no findings: a cycle is
// reported by startupOrder() and not by validateDependencies().
TEST_P(DependencyGraphCases, LevelsAndFindings)
{
    const GraphCase& c = GetParam();
    const DependencyGraph graph(c.services);
    EXPECT_EQ(orderText(graph.startupOrder()), c.order);
    EXPECT_EQ(descriptions(graph.validateDependencies()), c.findings);
}

// A level holds services whose dependencies lie in earlier levels, sorted by id. In "Diamond",
// base needs nothing and comes first, left and right follow together, and top waits for both. A
// missing service holds nobody back: x in "RequiredMissing" shares the first level with z. In
// "LongerCycle" base is placed, m is the lowest id left, and its path skips base and runs z, x, m.
// In "CycleWithATail" c waits on the cycle but is not named in it. Row names become test names, so
// they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DependencyGraphCases,
    testing::Values(
        GraphCase{"Empty", {}, "", {}},
        GraphCase{"Independent", {{"c", "1.0.0", {}}, {"a", "1.0.0", {}}, {"b", "1.0.0", {}}}, "[a, b, c]", {}},
        GraphCase{"Chain", {{"a", "1.0.0", {needs("b")}}, {"b", "1.0.0", {needs("c")}}, {"c", "1.0.0", {}}},
                  "[c] [b] [a]", {}},
        GraphCase{"SharedDependency", {{"a", "1.0.0", {needs("c")}}, {"b", "1.0.0", {needs("c")}}, {"c", "1.0.0", {}}},
                  "[c] [a, b]", {}},
        GraphCase{"Diamond",
                  {{"top", "1.0.0", {needs("left"), needs("right")}},
                   {"left", "1.0.0", {needs("base")}},
                   {"right", "1.0.0", {needs("base")}},
                   {"base", "1.0.0", {}}},
                  "[base] [left, right] [top]", {}},
        // The longest road decides: d waits for b even though it also depends on a directly.
        GraphCase{"UnevenRoads", {{"a", "1.0.0", {}}, {"b", "1.0.0", {needs("a")}}, {"d", "1.0.0", {needs("a"), needs("b")}}},
                  "[a] [b] [d]", {}},
        GraphCase{"OptionalMissing", {{"x", "1.0.0", {mayUse("y")}}}, "[x]", {}},
        GraphCase{"RequiredMissing", {{"x", "1.0.0", {needs("y")}}, {"z", "1.0.0", {}}}, "[x, z]",
                  {"x depende de y, ausente"}},
        // An optional dependency on a service that is there still orders the two.
        GraphCase{"OptionalPresentOrders", {{"a", "1.0.0", {mayUse("b")}}, {"b", "1.0.0", {}}}, "[b] [a]", {}},
        GraphCase{"VersionNotMet", {{"a", "1.0.0", {needs("b", "^2.0.0")}}, {"b", "1.4.0", {}}}, "[b] [a]",
                  {"a requiere b ^2.0.0, pero está 1.4.0"}},
        // An optional dependency that is there must still have a fitting version.
        GraphCase{"OptionalVersionNotMet", {{"a", "1.0.0", {mayUse("b", "1.x")}}, {"b", "2.0.0-rc.1", {}}}, "[b] [a]",
                  {"a requiere b 1.x, pero está 2.0.0-rc.1"}},
        GraphCase{"ConstraintThatDoesNotParse", {{"a", "1.0.0", {needs("b", "latest")}}, {"b", "1.0.0", {}}}, "[b] [a]",
                  {}},
        // A version that does not parse counts as 0.0.0 for the constraints of others.
        GraphCase{"VersionThatDoesNotParse",
                  {{"a", "1.0.0", {needs("b", "^1.0.0")}}, {"b", "v1", {}}, {"c", "1.0.0", {needs("b", "0.0.0")}}},
                  "[b] [a, c]", {"a requiere b ^1.0.0, pero está 0.0.0"}},
        // Findings by service id, then in manifest order.
        GraphCase{"FindingOrder",
                  {{"z", "1.0.0", {needs("gone")}}, {"a", "1.0.0", {needs("q"), needs("z", ">=2.0.0"), needs("p")}}},
                  "[z] [a]",
                  {"a depende de q, ausente", "a requiere z >=2.0.0, pero está 1.0.0", "a depende de p, ausente",
                   "z depende de gone, ausente"}},
        // Listed twice, counted twice and released twice: not a cycle.
        GraphCase{"DependencyListedTwice", {{"a", "1.0.0", {needs("b"), needs("b", "1.x")}}, {"b", "1.0.0", {}}},
                  "[b] [a]", {}},
        GraphCase{"SelfCycle", {{"a", "1.0.0", {needs("a")}}, {"b", "1.0.0", {}}}, "ciclo de dependencias: a → a", {}},
        GraphCase{"CycleWithATail",
                  {{"a", "1.0.0", {needs("b")}}, {"b", "1.0.0", {needs("a")}}, {"c", "1.0.0", {needs("a")}}},
                  "ciclo de dependencias: a → b → a", {}},
        // The search starts at the lowest unplaced id and follows manifest order.
        GraphCase{"LongerCycle",
                  {{"base", "1.0.0", {}},
                   {"m", "1.0.0", {needs("base"), needs("z")}},
                   {"x", "1.0.0", {needs("m")}},
                   {"z", "1.0.0", {needs("x")}}},
                  "ciclo de dependencias: m → z → x → m", {}},
        // A cycle through an optional dependency is still a cycle.
        GraphCase{"OptionalCycle", {{"a", "1.0.0", {mayUse("b")}}, {"b", "1.0.0", {needs("a")}}},
                  "ciclo de dependencias: a → b → a", {}}),
    [](const testing::TestParamInfo<GraphCase>& info) { return info.param.name; });

TEST(DependencyGraph, TheLaterOfTwoServicesWithOneIdStays)
{
    // The first "a" needs b and would give "[b] [a]". The last one needs nothing, so a and b share
    // a level; a dependency left over from the first would show in the order.
    const DependencyGraph graph({{"a", "1.0.0", {needs("b")}}, {"b", "1.0.0", {}}, {"a", "2.0.0-beta", {}}});
    ASSERT_EQ(graph.nodes().size(), 2u);
    const auto& node = graph.nodes().at("a");
    EXPECT_EQ(node.id, "a");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(node.version, (SemVer{2, 0, 0, "beta"}));
    EXPECT_TRUE(node.dependencies.empty());
    EXPECT_EQ(orderText(graph.startupOrder()), "[a, b]");
}

TEST(DependencyGraph, FindingsCompareByCaseAndPayload)
{
    using GraphError = DependencyGraph::GraphError;
    const DependencyGraph graph({{"a", "1.0.0", {needs("b", "^2.0.0"), needs("c")}}, {"b", "1.4.0", {}}});
    // The findings follow the dependency list of "a": b is there at 1.4.0, outside ^2.0.0, and c
    // is absent.
    EXPECT_EQ(graph.validateDependencies(), (std::vector<GraphError>{GraphError::versionMismatch("a", "b", "^2.0.0", "1.4.0"),
                                                                     GraphError::missingDependency("a", "c")}));
    // Same kind and same two names, but who needs whom is swapped.
    EXPECT_FALSE(GraphError::missingDependency("a", "c") == GraphError::missingDependency("c", "a"));
    // The same two strings under another kind must not be equal either.
    EXPECT_FALSE(GraphError::cycle({"a", "a"}) == GraphError::missingDependency("a", "a"));

    // The graph is a temporary that ends with this statement, so the result is kept by value.
    const auto order = DependencyGraph({{"a", "1", {needs("b")}}, {"b", "1", {needs("a")}}}).startupOrder();
    ASSERT_TRUE(std::holds_alternative<GraphError>(order));
    // The path names its first service again at the end, so two services give three entries.
    EXPECT_EQ(std::get<GraphError>(order), GraphError::cycle({"a", "b", "a"}));
    EXPECT_EQ(std::get<GraphError>(order).kind(), GraphError::Kind::cycle);
}
