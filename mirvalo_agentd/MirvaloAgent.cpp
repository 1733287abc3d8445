/*
 * Turns the command line into a running agent and the agent's outcome into an exit status. The
 * entry function parses first, and an int from the parser ends the program there; otherwise the
 * parsed options are copied into an Agent that runs on the shared event loop until it completes.
 * Parsing and the usage text build the same command description, so the options accepted and the
 * help printed stay in step.
 */
#include "mirvalo_agentd/MirvaloAgent.h"

#include "MirvaloPlatform/CommandLine.h"
#include "MirvaloPlatform/ProcessEnvironment.h"
#include "MirvaloRuntime/EventLoop.h"
#include "mirvalo_agentd/Agent.h"

#include <CLI/CLI.hpp>
#include <openssl/crypto.h>

#include <csignal>
#include <iostream>
#include <memory>

namespace mirvalo {

namespace {

// The command-line facility's description of the command, bound to `agent`'s fields.
std::unique_ptr<CLI::App> makeCommand(MirvaloAgent& agent, std::string& root)
{
    auto app = std::make_unique<CLI::App>(MirvaloAgent::abstract, MirvaloAgent::commandName);
    CommandLine::setUp(*app);
    app->get_formatter()->label("TEXT", "<dir>");
    // CLI11 keeps references to these variables and writes them while parsing, so agent and root
    // must outlive the parse and stay where they are.
    app->add_flag("--dev", agent.dev, MirvaloAgent::devHelp);
    app->add_option("--root", root, MirvaloAgent::rootHelp);
    app->add_flag("--watch", agent.watch, MirvaloAgent::watchHelp);
    return app;
}

} // namespace

std::variant<MirvaloAgent, int> MirvaloAgent::parse(int argc, const char* const* argv, std::ostream& out,
    std::ostream& err)
{
    MirvaloAgent agent;
    std::string root;
    auto app = makeCommand(agent, root);
    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // The help request is itself a kind of ParseError in CLI11, so its handler must stand
        // first; otherwise asking for help would end with status 64.
        return app->exit(help, out, err);
    } catch (const CLI::ParseError& error) {
        err << CommandLine::parseErrorText(*app, error) << "\n" << usage() << std::flush;
        return exitUsage;
    }
    // The count tells an absent option from a given one, which the plain string cannot. Absent
    // leaves the root unset, and validate tests exactly that for --dev.
    if (app->count("--root") > 0) agent.root = root;
    return agent;
}

std::string MirvaloAgent::usage()
{
    MirvaloAgent agent;
    std::string root;
    auto app = makeCommand(agent, root);
    return app->help();
}

void MirvaloAgent::validate() const
{
    if (dev && !root) throw ValidationError("--dev requiere --root <dir>.");
    if (!dev && watch) throw ValidationError("--watch es solo de --dev.");
}

Awaitable<void> MirvaloAgent::run() const
{
    Agent agent(*this, ProcessEnvironment::current(), Agent::makeLogger());
    co_await agent.run();
}

// The program entry.
int agentMain(int argc, const char* const* argv)
{
    CommandLine::survivePipeSignals();
    auto parsed = MirvaloAgent::parse(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const MirvaloAgent& agent = std::get<MirvaloAgent>(parsed);
    // OpenSSL before the loops: its clean-up at exit then runs after the loops' threads were joined, so the
    // state it keeps per thread goes with each thread instead of being left behind.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    try {
        // Blocks until the coroutine has finished, so the options it refers to, held in parsed,
        // outlive it.
        EventLoop::shared().runToCompletion(agent.run());
        return 0;
    } catch (const MirvaloAgent::ValidationError& error) {
        std::cerr << "Error: " << error.description() << "\n" << MirvaloAgent::usage() << std::flush;
        return MirvaloAgent::exitUsage;
    } catch (const MirvaloAgent::VendorGateMissing&) {
        return MirvaloAgent::exitFailure;
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        return MirvaloAgent::exitFailure;
    }
}

} // namespace mirvalo
