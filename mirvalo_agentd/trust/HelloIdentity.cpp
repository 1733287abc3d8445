#include "mirvalo_agentd/trust/HelloIdentity.h"

#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloRuntime/BlockingPool.h"

#include <functional>
#include <memory>

namespace mirvalo::HelloIdentity {

namespace {

bool claimsLocalProgram(const std::string& clientId)
{
    return clientId.starts_with("mirvaloctl-") || clientId.starts_with("mirvalo-app-");
}

} // namespace

BusServer::IdentityCheck identityCheck(BusServer::IdentityCheck serviceCheck,
    std::optional<std::string> ownTeam, bool enforce, Logger logger, CodeSigning codeSigning)
{
    struct Settings {
        BusServer::IdentityCheck serviceCheck;
        std::optional<std::string> ownTeam;
        bool enforce;
        Logger logger;
        CodeSigning codeSigning;
    };
    auto settings = std::make_shared<const Settings>(
        Settings{std::move(serviceCheck), std::move(ownTeam), enforce, std::move(logger), std::move(codeSigning)});

    return [settings](const BusServer::CallerContext& caller) -> Awaitable<BusServer::IdentityDecision> {
        const std::string clientId = caller.clientId;
        const std::optional<std::int32_t> pid = caller.credentials ? caller.credentials->pid : std::nullopt;
        std::optional<std::string> refusal;
        std::string cause;
        if (claimsLocalProgram(clientId)) {
            if (!settings->ownTeam) {
                cause = "el agente no lleva Team ID";
            } else if (!pid) {
                cause = "sin pid";
            } else {
                std::function<std::string()> check = [settings, pid = *pid] {
                    try {
                        CodeSignVerifier::verifyPid(pid, {*settings->ownTeam}, settings->codeSigning);
                        return std::string();
                    } catch (const std::exception& error) {
                        return std::string(error.what());
                    }
                };
                cause = co_await runBlocking(check);
            }
            if (!cause.empty()) refusal = "identidad no verificada: " + clientId;
        } else if (settings->serviceCheck) {
            const BusServer::IdentityDecision decision = co_await settings->serviceCheck(caller);
            refusal = decision.refusal();
        }
        if (!refusal) co_return BusServer::IdentityDecision::accept();
        if (settings->enforce) co_return BusServer::IdentityDecision::refuse(*refusal);
        LogMetadata metadata;
        if (!cause.empty()) metadata.emplace("razon", cause);
        settings->logger.warning(*refusal + " — solo log", metadata);
        co_return BusServer::IdentityDecision::accept();
    };
}

std::optional<std::string> ownTeam(const CodeSigning& codeSigning)
{
    const auto executable = ApplicationPaths::runningExecutable();
    if (!executable) return std::nullopt;
    const auto code = codeSigning.staticCode(*executable);
    if (!code.ok()) return std::nullopt;
    const CodeValidity validity = code.value().checkValidity();
    if (!validity.valid()) return std::nullopt;
    return validity.teamIdentifier;
}

} // namespace mirvalo::HelloIdentity
