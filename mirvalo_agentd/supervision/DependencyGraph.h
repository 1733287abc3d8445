#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/SemVer.h"
#include "MirvaloProtocol/ServiceManifest.h"

namespace mirvalo {

// The dependencies that services declare on one another: their findings (missing services,
// unmet version constraints) and the start-up levels, each level started only after every
// level before it. A plain value: it reads, writes and logs nothing.
class DependencyGraph {
public:
    // What the graph is built from: one service as its manifest declares it.
    struct Service {
        std::string id;
        std::string version; // a version text; one that does not parse counts as 0.0.0
        std::vector<ServiceDependency> dependencies;
    };

    struct Node {
        std::string id;
        SemVer version;
        std::vector<ServiceDependency> dependencies; // in the manifest's order
    };

    // A finding about the graph.
    class GraphError : public Error {
    public:
        enum class Kind { cycle, missingDependency, versionMismatch };

        // "ciclo de dependencias: a → b → a"; the first id repeated at the end.
        static GraphError cycle(std::vector<std::string> ids);
        // "<service> depende de <dependency>, ausente"
        static GraphError missingDependency(std::string service, std::string dependency);
        // "<service> requiere <dependency> <required>, pero está <present>"
        static GraphError versionMismatch(std::string service, std::string dependency, std::string required,
                                          std::string present);

        Kind kind() const noexcept { return kind_; }
        // The ids along the cycle (cycle only).
        const std::vector<std::string>& ids() const noexcept { return ids_; }
        const std::string& service() const noexcept { return service_; }
        const std::string& dependency() const noexcept { return dependency_; }
        // The constraint as written in the manifest (versionMismatch only).
        const std::string& required() const noexcept { return required_; }
        // The depended-on service's version (versionMismatch only).
        const std::string& present() const noexcept { return present_; }

        friend bool operator==(const GraphError& a, const GraphError& b)
        {
            return a.kind_ == b.kind_ && a.ids_ == b.ids_ && a.service_ == b.service_ &&
                   a.dependency_ == b.dependency_ && a.required_ == b.required_ && a.present_ == b.present_;
        }

    private:
        GraphError(Kind kind, std::vector<std::string> ids, std::string service, std::string dependency,
                   std::string required, std::string present, std::string description);

        Kind kind_;
        std::vector<std::string> ids_;
        std::string service_;
        std::string dependency_;
        std::string required_;
        std::string present_;
    };

    // Start-up levels, the first started first; each level's ids ascending.
    using Levels = std::vector<std::vector<std::string>>;
    // The levels, or the cycle that prevents them.
    using StartupOrder = std::variant<Levels, GraphError>;

    // One node per service; of two services with one id the later one stays.
    explicit DependencyGraph(const std::vector<Service>& services);

    const std::map<std::string, Node>& nodes() const noexcept { return nodes_; }

    // Missing required dependencies and unmet version constraints, by service id and then
    // in manifest order. A dependency that is optional and absent, or whose constraint does
    // not parse, yields nothing. Never a cycle.
    std::vector<GraphError> validateDependencies() const;

    // The levels of start-up: every dependency on a service of the graph (optional or not,
    // whatever its constraint) orders the two; dependencies on absent services are ignored.
    // A cycle fails with a `cycle` finding.
    StartupOrder startupOrder() const;

private:
    std::vector<std::string> findCycle(const std::vector<std::string>& unplaced) const;

    std::map<std::string, Node> nodes_;
};

} // namespace mirvalo
