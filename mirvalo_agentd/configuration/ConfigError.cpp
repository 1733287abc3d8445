/*
 * Builds the configuration errors and gives each its JSON-RPC form. A factory writes the message
 * and sets the fields its kind needs; the conversion later chooses the code and data by that kind
 * and reads the same fields back. A field read in a case must therefore be set by the matching
 * factory.
 */
#include "mirvalo_agentd/configuration/ConfigError.h"

namespace mirvalo {

namespace {

// JSON-RPC itself defines -32602 and -32603; the other two lie in the range -32000 to -32099 that
// it leaves to servers.
constexpr std::int64_t invalidParams = -32602;
constexpr std::int64_t invalidConfig = -32007;
constexpr std::int64_t riskRefused = -32001;
constexpr std::int64_t internalError = -32603;

} // namespace

ConfigError ConfigError::unknownSubject(std::string id)
{
    ConfigError error(Kind::unknownSubject, "sujeto de config desconocido: " + id);
    // What the target holds depends on the kind: an id here and for an exhausted epoch, a path for
    // a refused risk, a file for a corrupt layer. It is moved only after the message has been
    // built from it.
    error.target_ = std::move(id);
    return error;
}

ConfigError ConfigError::schemaViolations(std::vector<SchemaViolation> violations)
{
    std::string text = "config inválida: ";
    // Descriptions "x" and "y" give "config inválida: x; y"; an empty list leaves the prefix
    // alone.
    for (std::size_t i = 0; i < violations.size(); ++i) {
        if (i > 0) text += "; ";
        text += violations[i].description();
    }
    ConfigError error(Kind::schemaViolations, std::move(text));
    error.violations_ = std::move(violations);
    return error;
}

ConfigError ConfigError::riskDenied(std::string path, RiskLevel risk, ConfigOrigin origin)
{
    ConfigError error(Kind::riskDenied,
        "x-risk: el origen '" + std::string(rawValue(origin)) + "' no puede tocar '" + path + "' (riesgo " +
            std::string(rawValue(risk)) + ")");
    error.target_ = std::move(path);
    error.risk_ = risk;
    error.origin_ = origin;
    return error;
}

ConfigError ConfigError::corruptLayer(std::string file, std::string detail)
{
    ConfigError error(Kind::corruptLayer, "config en disco corrupta: " + file + ": " + detail);
    // Only the file is kept as a field; the detail lives on in the message alone.
    error.target_ = std::move(file);
    return error;
}

ConfigError ConfigError::epochExhausted(std::string id)
{
    ConfigError error(Kind::epochExhausted, "epoch de config en el máximo, no admite más cambios: " + id);
    error.target_ = std::move(id);
    return error;
}

JSONRPCError ConfigError::rpcError() const
{
    switch (kind_) {
    case Kind::unknownSubject: return JSONRPCError(invalidParams, description());
    case Kind::schemaViolations: {
        JSONValue::Array list;
        for (const SchemaViolation& violation : violations_) {
            JSONValue::Object entry;
            entry.emplace("path", violation.path);
            entry.emplace("rule", violation.rule);
            entry.emplace("message", violation.message);
            list.emplace_back(std::move(entry));
        }
        // The violations also travel as data, so a client can read path and rule without taking
        // the message apart.
        JSONValue::Object data;
        data.emplace("violations", std::move(list));
        return JSONRPCError(invalidConfig, description(), JSONValue(std::move(data)));
    }
    case Kind::riskDenied: {
        JSONValue::Object data;
        data.emplace("path", target_);
        data.emplace("risk", rawValue(risk_));
        data.emplace("origin", rawValue(origin_));
        return JSONRPCError(riskRefused, description(), JSONValue(std::move(data)));
    }
    case Kind::corruptLayer:
    // These two carry no data; the file or id reaches the client only within the message.
    case Kind::epochExhausted: return JSONRPCError(internalError, description());
    }
    // Takes a kind that no case above returned for; without it control would run off the end of a
    // function that must return a value.
    return JSONRPCError(internalError, description());
}

} // namespace mirvalo
