#include "mirvalo_agentd/configuration/RiskPolicy.h"

#include <algorithm>

namespace mirvalo {

namespace {

// The node a member name leads to below `node`; none when the name is no schema path.
const SchemaNode* child(const SchemaNode* node, const std::string& name)
{
    if (!node || !node->properties || name.empty() || name.find('.') != std::string::npos) return nullptr;
    const auto found = node->properties->find(name);
    return found == node->properties->end() ? nullptr : &found->second;
}

RiskLevel riskOfNode(const SchemaNode* node)
{
    return node && node->xRisk ? *node->xRisk : RiskLevel::dangerous;
}

// The highest risk of a node and of every node below it.
RiskLevel highestBelow(const SchemaNode& node)
{
    RiskLevel highest = riskOfNode(&node);
    if (node.properties) {
        for (const auto& [name, below] : *node.properties) highest = std::max(highest, highestBelow(below));
    }
    return highest;
}

// The highest risk of the leaves that `held` (the layer's value at `node`) puts below `node`.
RiskLevel highestHeld(const SchemaNode* node, const JSONValue& held)
{
    const JSONValue::Object* members = held.objectValue();
    if (!members) return riskOfNode(node);
    RiskLevel highest = RiskLevel::safe;
    for (const auto& [name, value] : *members) highest = std::max(highest, highestHeld(child(node, name), value));
    return highest;
}

} // namespace

bool RiskPolicy::allows(RiskLevel risk, ConfigOrigin origin) noexcept
{
    switch (origin) {
    case ConfigOrigin::ui: return true;
    case ConfigOrigin::cc: return risk != RiskLevel::dangerous;
    case ConfigOrigin::agent: return risk == RiskLevel::safe;
    }
    return false;
}

RiskLevel RiskPolicy::riskOf(const ConfigDocument::TouchedPath& touched, const SchemaNode& schema,
    const JSONValue& originLayer)
{
    const SchemaNode* node = &schema;
    const JSONValue* held = &originLayer;
    for (const std::string& name : touched.keys) {
        node = child(node, name);
        held = held ? held->find(name) : nullptr;
    }
    if (!node) return RiskLevel::dangerous;
    if (touched.keys.empty() || !touched.value->isNull()) return highestBelow(*node);
    RiskLevel risk = riskOfNode(node);
    if (held) risk = std::max(risk, highestHeld(node, *held));
    return risk;
}

std::optional<RiskPolicy::Denial> RiskPolicy::firstDenied(const std::vector<ConfigDocument::TouchedPath>& touched,
    const SchemaNode& schema, const JSONValue& originLayer, ConfigOrigin origin)
{
    for (const ConfigDocument::TouchedPath& leaf : touched) {
        const RiskLevel risk = riskOf(leaf, schema, originLayer);
        if (!allows(risk, origin)) return Denial{leaf.path, risk};
    }
    return std::nullopt;
}

} // namespace mirvalo
