#pragma once

#include <optional>
#include <string>
#include <vector>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/SchemaNode.h"
#include "mirvalo_agentd/configuration/ConfigDocument.h"
#include "mirvalo_agentd/configuration/ConfigOrigin.h"

namespace mirvalo {

// The x-risk rule of configuration changes. What each origin may touch:
//
//   risk         ui       cc       agent
//   safe         allowed  allowed  allowed
//   disruptive   allowed  allowed  denied
//   dangerous    allowed  denied   denied
//
// A node without "x-risk", and a path the schema does not declare, count as dangerous.
struct RiskPolicy {
    static bool allows(RiskLevel risk, ConfigOrigin origin) noexcept;

    // The risk a patch takes at one of its leaves, judged by what the change removes or
    // replaces in the effective document:
    // - a value that is not null (or any value at "$", which replaces the layer whole) replaces
    //   the node and everything below it: the highest risk of the node and of every node
    //   below it through "properties";
    // - null removes only what the origin's own layer holds there: the highest risk of the
    //   node and of the leaves below it in `originLayer`.
    // A member name holding a "." (or empty) names no schema node: dangerous.
    static RiskLevel riskOf(const ConfigDocument::TouchedPath& touched, const SchemaNode& schema,
        const JSONValue& originLayer);

    // The first touched path, in order, whose risk the origin may not take, with that risk.
    struct Denial {
        std::string path;
        RiskLevel risk;
    };
    static std::optional<Denial> firstDenied(const std::vector<ConfigDocument::TouchedPath>& touched,
        const SchemaNode& schema, const JSONValue& originLayer, ConfigOrigin origin);
};

} // namespace mirvalo
