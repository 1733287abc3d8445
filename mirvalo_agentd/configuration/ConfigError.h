#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MirvaloProtocol/Error.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/SchemaNode.h"
#include "mirvalo_agentd/configuration/ConfigOrigin.h"

namespace mirvalo {

// The failures of the configuration manager. The description is the message of `rpcError()`.
class ConfigError : public Error {
public:
    enum class Kind {
        unknownSubject,   // no subject of that id is registered
        schemaViolations, // the document the change would produce breaks the subject's schema
        riskDenied,       // a touched path is too risky for the origin
        corruptLayer,     // the layer file the change goes to exists but cannot be read or decoded
        epochExhausted,   // the subject's epoch cannot grow any more
    };

    static ConfigError unknownSubject(std::string id);
    static ConfigError schemaViolations(std::vector<SchemaViolation> violations);
    static ConfigError riskDenied(std::string path, RiskLevel risk, ConfigOrigin origin);
    static ConfigError corruptLayer(std::string file, std::string detail);
    static ConfigError epochExhausted(std::string id);

    Kind kind() const noexcept { return kind_; }
    // What the error names: the subject of unknownSubject and epochExhausted, the path of
    // riskDenied, the file of corruptLayer.
    const std::string& target() const noexcept { return target_; }
    const std::vector<SchemaViolation>& violations() const noexcept { return violations_; }
    RiskLevel risk() const noexcept { return risk_; }
    ConfigOrigin origin() const noexcept { return origin_; }

    // How the bus and the control-centre commands report it:
    //   unknownSubject   -32602 "sujeto de config desconocido: <id>"
    //   schemaViolations -32007 "config inválida: <path>: [<rule>] <message>; ..."
    //                    data {"violations": [{"path", "rule", "message"}, ...]}
    //   riskDenied       -32001 "x-risk: el origen '<origin>' no puede tocar '<path>' (riesgo <risk>)"
    //                    data {"path", "risk", "origin"}
    //   corruptLayer     -32603 "config en disco corrupta: <file>: <detail>"
    //   epochExhausted   -32603 "epoch de config en el máximo, no admite más cambios: <id>"
    JSONRPCError rpcError() const;

private:
    ConfigError(Kind kind, std::string description) : Error(std::move(description)), kind_(kind) {}

    Kind kind_;
    std::string target_;
    std::vector<SchemaViolation> violations_;
    RiskLevel risk_ = RiskLevel::dangerous;
    ConfigOrigin origin_ = ConfigOrigin::agent;
};

} // namespace mirvalo
