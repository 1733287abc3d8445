/*
 * Decides what a client id in a hello is worth. The returned check sorts the id by its text:
 * reserved names are refused, local program names need a signature check of the peer's pid, and
 * the rest go to the service check. The signature check runs on the blocking pool and reports back
 * as text, from which the coroutine makes its decision. `ownTeam` supplies the team that the check
 * compares with.
 */
#include "mirvalo_agentd/trust/HelloIdentity.h"

#include "MirvaloCodeSign/CodeSignVerifier.h"
#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloRuntime/BlockingPool.h"

#include <functional>
#include <memory>

namespace mirvalo::HelloIdentity {

namespace {

// The hyphen is part of the prefix: "mirvaloctl-7" claims to be a local program, while plain
// "mirvaloctl" does not and goes to the service check.
bool claimsLocalProgram(const std::string& clientId)
{
    return clientId.starts_with("mirvaloctl-") || clientId.starts_with("mirvalo-app-");
}

// The names under which the agent itself calls tools: a client holding one would pass the tool
// access list for every platform tool.
bool isReserved(const std::string& clientId)
{
    return clientId == "platform" || clientId == "cc";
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
    // One constant block shared by the check and its pool jobs, so a job still running on another
    // thread holds the settings it reads.
    auto settings = std::make_shared<const Settings>(
        Settings{std::move(serviceCheck), std::move(ownTeam), enforce, std::move(logger), std::move(codeSigning)});

    return [settings](const BusServer::CallerContext& caller) -> Awaitable<BusServer::IdentityDecision> {
        const std::string clientId = caller.clientId;
        // In every mode: development relaxes signatures, never this.
        if (isReserved(clientId)) co_return BusServer::IdentityDecision::refuse("id de cliente reservado: " + clientId);
        if (!claimsLocalProgram(clientId)) {
            // Service ids rest on the supervisor's pids, which development relaxes nothing of.
            if (!settings->serviceCheck) co_return BusServer::IdentityDecision::accept();
            co_return co_await settings->serviceCheck(caller);
        }
        // Empty both when the connection has no credentials and when the credentials have no pid;
        // either way there is no process to check.
        const std::optional<std::int32_t> pid = caller.credentials ? caller.credentials->pid : std::nullopt;
        std::string cause;
        if (!settings->ownTeam) {
            cause = "el agente no lleva Team ID";
        } else if (!pid) {
            cause = "sin pid";
        } else {
            // An exception becomes its text and success the empty string, which the test after the
            // wait reads as verified. The pid is copied, so the job does not refer to `caller`
            // from the pool thread.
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
        if (cause.empty()) co_return BusServer::IdentityDecision::accept(BusServer::Binding::localProgram);
        const std::string refusal = "identidad no verificada: " + clientId;
        // The refusal names only the client id; the cause appears in the warning of the branch
        // below.
        if (settings->enforce) co_return BusServer::IdentityDecision::refuse(refusal);
        // Development: the claim keeps its kind, so that unsigned builds of the tools work.
        settings->logger.warning(refusal + " — solo log", {{"razon", cause}});
        co_return BusServer::IdentityDecision::accept(BusServer::Binding::localProgram);
    };
}

std::optional<std::string> ownTeam(const CodeSigning& codeSigning)
{
    const auto executable = ApplicationPaths::runningExecutable();
    // Each step that fails gives no team. `identityCheck` then has nothing to compare with, so
    // when enforcing it refuses every local program id.
    if (!executable) return std::nullopt;
    const auto code = codeSigning.staticCode(*executable);
    if (!code.ok()) return std::nullopt;
    const CodeValidity validity = code.value().checkValidity();
    if (!validity.valid()) return std::nullopt;
    return validity.teamIdentifier;
}

} // namespace mirvalo::HelloIdentity
