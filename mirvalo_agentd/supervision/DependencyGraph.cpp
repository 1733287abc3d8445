/*
 * Checks declared dependencies and sorts services into start-up levels. The constructor indexes
 * the services by id in an ordered map, which makes the order of findings, levels and reported
 * cycles repeatable. validateDependencies and startupOrder read that map independently, so neither
 * has to run before the other, and a version mismatch does not stop the ordering. startupOrder
 * removes services that wait for nothing, level by level; if some are left over, findCycle picks
 * one cycle out of them for the error.
 */
#include "mirvalo_agentd/supervision/DependencyGraph.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace mirvalo {

// MARK: - GraphError

DependencyGraph::GraphError::GraphError(Kind kind, std::vector<std::string> ids, std::string service,
                                        std::string dependency, std::string required, std::string present,
                                        std::string description)
    : Error(std::move(description)), kind_(kind), ids_(std::move(ids)), service_(std::move(service)),
      dependency_(std::move(dependency)), required_(std::move(required)), present_(std::move(present))
{
}

DependencyGraph::GraphError DependencyGraph::GraphError::cycle(std::vector<std::string> ids)
{
    // Built before ids is moved into the error; the other factories keep the same order for their
    // texts.
    std::string description = fmt::format("ciclo de dependencias: {}", fmt::join(ids, " → "));
    return GraphError(Kind::cycle, std::move(ids), {}, {}, {}, {}, std::move(description));
}

DependencyGraph::GraphError DependencyGraph::GraphError::missingDependency(std::string service, std::string dependency)
{
    std::string description = fmt::format("{} depende de {}, ausente", service, dependency);
    return GraphError(Kind::missingDependency, {}, std::move(service), std::move(dependency), {}, {},
                      std::move(description));
}

DependencyGraph::GraphError DependencyGraph::GraphError::versionMismatch(std::string service, std::string dependency,
                                                                         std::string required, std::string present)
{
    std::string description = fmt::format("{} requiere {} {}, pero está {}", service, dependency, required, present);
    return GraphError(Kind::versionMismatch, {}, std::move(service), std::move(dependency), std::move(required),
                      std::move(present), std::move(description));
}

// MARK: - DependencyGraph

DependencyGraph::DependencyGraph(const std::vector<Service>& services)
{
    // A version that does not parse becomes 0.0.0 here, so constraints are later checked against
    // 0.0.0 and a mismatch reports that instead of the manifest's text.
    for (const Service& service : services)
        nodes_.insert_or_assign(service.id, Node{service.id, SemVer::parse(service.version).value_or(SemVer{}),
                                                 service.dependencies});
}

std::vector<DependencyGraph::GraphError> DependencyGraph::validateDependencies() const
{
    std::vector<GraphError> findings;
    for (const auto& [id, node] : nodes_) { // by id
        for (const ServiceDependency& dependency : node.dependencies) {
            const auto target = nodes_.find(dependency.service);
            if (target == nodes_.end()) {
                if (!dependency.optional) findings.push_back(GraphError::missingDependency(id, dependency.service));
                continue;
            }
            // Reached for optional dependencies too: once the service is present, its version has
            // to satisfy the constraint. A dependency listed twice can yield two findings.
            const std::optional<VersionConstraint> constraint = VersionConstraint::parse(dependency.version);
            if (!constraint || constraint->isSatisfiedBy(target->second.version)) continue;
            findings.push_back(GraphError::versionMismatch(id, dependency.service, dependency.version,
                                                           target->second.version.description()));
        }
    }
    return findings;
}

// Works on counts of unmet dependencies. If a needs b and c, and c needs b, the counts start at
// a=2, b=0, c=1. Placing b leaves a=1, c=0; placing c leaves a=0; the levels are [b], [c], [a].
DependencyGraph::StartupOrder DependencyGraph::startupOrder() const
{
    // How many dependencies on services of the graph each service waits for, and who waits
    // for each. A dependency listed twice is counted, and released, twice.
    std::map<std::string, std::size_t> remaining;
    std::map<std::string, std::vector<std::string>> dependents;
    // Each service gets an entry, even with nothing to wait for; otherwise it would never be found
    // at zero and placed.
    for (const auto& [id, node] : nodes_) remaining.emplace(id, 0);
    for (const auto& [id, node] : nodes_) {
        for (const ServiceDependency& dependency : node.dependencies) {
            // An absent service is never placed, so counting it would hold this one back for good.
            if (!nodes_.contains(dependency.service)) continue;
            dependents[dependency.service].push_back(id);
            ++remaining[id];
        }
    }

    Levels levels;
    std::size_t placed = 0;
    for (;;) {
        // The level is collected whole before any count is lowered, so a service freed by this
        // level goes into the next one and never starts beside its own dependency.
        std::vector<std::string> level; // ascending: the map is ordered
        for (const auto& [id, count] : remaining)
            if (count == 0) level.push_back(id);
        if (level.empty()) break;

        for (const std::string& id : level) {
            remaining.erase(id);
            const auto waiting = dependents.find(id);
            if (waiting == dependents.end()) continue;
            for (const std::string& dependent : waiting->second) {
                const auto count = remaining.find(dependent);
                if (count != remaining.end()) --count->second;
            }
        }
        placed += level.size();
        levels.push_back(std::move(level));
    }

    // An empty graph passes with no levels. Otherwise what remains are the members of cycles and
    // the services waiting on them. Each still has an unplaced dependency, so following those
    // edges through a finite set must come back to a service already met.
    if (placed == nodes_.size()) return levels;
    std::vector<std::string> unplaced;
    for (const auto& entry : remaining) unplaced.push_back(entry.first);
    return GraphError::cycle(findCycle(unplaced));
}

// A cycle among the unplaced services (ascending), found depth-first along the edges from a
// service to those it depends on. The unplaced services always hold one; should none be
// found, they are returned as they are.
std::vector<std::string> DependencyGraph::findCycle(const std::vector<std::string>& unplaced) const
{
    const std::set<std::string> candidates(unplaced.begin(), unplaced.end());
    std::vector<std::string> path;
    std::set<std::string> explored;

    const auto visit = [&](const auto& self, const std::string& id) -> std::optional<std::vector<std::string>> {
        // The path holds the services being visited, so meeting one again closes a cycle. The part
        // before it is cut off: with a → b → c → b the path is a, b, c and the result is b, c, b.
        // A service that depends on itself gives a, a.
        if (const auto onPath = std::find(path.begin(), path.end(), id); onPath != path.end()) {
            std::vector<std::string> cycle(onPath, path.end());
            cycle.push_back(id);
            return cycle;
        }
        // Explored services led to no cycle, so a service reached by several routes is walked only
        // once.
        if (!candidates.contains(id) || explored.contains(id)) return std::nullopt;

        path.push_back(id);
        // The lookup by id cannot fail: candidates come from the keys of the counts, which are the
        // graph's own ids.
        for (const ServiceDependency& dependency : nodes_.at(id).dependencies) {
            if (!candidates.contains(dependency.service)) continue;
            if (auto cycle = self(self, dependency.service)) return cycle;
        }
        // Only a service without a cycle below it leaves the path. When a cycle is found the whole
        // search ends, so the path is not unwound.
        path.pop_back();
        explored.insert(id);
        return std::nullopt;
    };

    for (const std::string& id : candidates)
        if (auto cycle = visit(visit, id)) return *cycle;
    return std::vector<std::string>(candidates.begin(), candidates.end());
}

} // namespace mirvalo
