#include "mirvalo_agentd/configuration/PlatformConfigSchema.h"

#include <string>
#include <vector>

namespace mirvalo::PlatformConfigSchema {

namespace {

SchemaNode build()
{
    const std::string clock = "^([01][0-9]|2[0-3]):[0-5][0-9]$";
    SchemaNode updates{
        .type = SchemaType::object,
        .description = "Política de actualización automática",
        .xRisk = RiskLevel::safe,
        .properties = std::map<std::string, SchemaNode>{
            {"owner", SchemaNode{
                .type = SchemaType::string,
                .description = "Quién aplica updates en este dispositivo: platform (default), mdm u os. "
                               "Quien no es owner observa y reporta.",
                .xRisk = RiskLevel::dangerous,
                .enumValues = std::vector<JSONValue>{"platform", "mdm", "os"},
                .defaultValue = JSONValue("platform"),
            }},
            {"channel", SchemaNode{
                .type = SchemaType::string,
                .description = "Canal de releases que sigue este dispositivo",
                .xRisk = RiskLevel::disruptive,
                .enumValues = std::vector<JSONValue>{"canary", "beta", "estable"},
                .defaultValue = JSONValue("estable"),
            }},
            {"windowStart", SchemaNode{
                .type = SchemaType::string,
                .description = "Inicio de la ventana de mantenimiento (HH:MM, hora local)",
                .xRisk = RiskLevel::safe,
                .pattern = SchemaPattern(clock),
                .defaultValue = JSONValue("02:00"),
            }},
            {"windowEnd", SchemaNode{
                .type = SchemaType::string,
                .description = "Fin de la ventana de mantenimiento (HH:MM, hora local)",
                .xRisk = RiskLevel::safe,
                .pattern = SchemaPattern(clock),
                .defaultValue = JSONValue("06:00"),
            }},
        },
    };
    SchemaNode health{
        .type = SchemaType::object,
        .description = "Vigilancia de salud de servicios",
        .xRisk = RiskLevel::safe,
        .properties = std::map<std::string, SchemaNode>{
            {"intervalSeconds", SchemaNode{
                .type = SchemaType::integer,
                .description = "Segundos entre health.ping a cada servicio",
                .xRisk = RiskLevel::safe,
                .minimum = 1,
                .maximum = 3600,
                .defaultValue = JSONValue(10),
            }},
        },
    };
    return SchemaNode{
        .type = SchemaType::object,
        .properties = std::map<std::string, SchemaNode>{{"updates", std::move(updates)}, {"health", std::move(health)}},
    };
}

} // namespace

const SchemaNode& schema()
{
    static const SchemaNode built = build();
    return built;
}

} // namespace mirvalo::PlatformConfigSchema
