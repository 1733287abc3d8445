#include "mirvaloctl/Mirvaloctl.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "MirvaloPlatform/CommandLine.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloRuntime/EventLoop.h"
#include "mirvaloctl/Config.h"
#include "mirvaloctl/ControlCentreCommands.h"
#include "mirvaloctl/Lint.h"
#include "mirvaloctl/Output.h"
#include "mirvaloctl/RepairRegistration.h"
#include "mirvaloctl/ServiceCommands.h"
#include "mirvaloctl/Tools.h"
#include "mirvaloctl/Uninstall.h"

namespace mirvalo::mirvaloctl {

namespace {

using Action = std::function<Awaitable<void>()>;

// One command of the tree: a command with an action, or a group that lists its own subcommands.
struct CommandEntry {
    const char* name;
    const char* abstract;
    // Declares the command's options on it and gives its action, bound to them; none for a group.
    std::function<Action(CLI::App& command)> declare;
    std::vector<CommandEntry> subcommands;
    // The command leaves work in the background when it ends.
    bool endsAtOnce = false;
};

template <class Command> std::function<Action(CLI::App&)> command()
{
    return [](CLI::App& app) -> Action {
        auto command = std::make_shared<Command>();
        command->declare(app);
        return [command] { return command->run(); };
    };
}

// A command whose run does not suspend.
template <class Command> std::function<Action(CLI::App&)> synchronousCommand()
{
    return [](CLI::App& app) -> Action {
        auto command = std::make_shared<Command>();
        command->declare(app);
        return [command]() -> Awaitable<void> {
            command->run();
            co_return;
        };
    };
}

// The command tree, in the order of the root's help listing.
const std::vector<CommandEntry>& commandTree()
{
    static const std::vector<CommandEntry> tree{
        {"status", "Estado de la plataforma y sus servicios", command<Status>(), {}},
        {"list", "Lista los servicios registrados", command<List>(), {}},
        {"start", "Arranca un servicio", command<Start>(), {}},
        {"stop", "Para un servicio (ordenado)", command<Stop>(), {}},
        {"logs", "Logs de un servicio", command<Logs>(), {}},
        {"config", "Configuración por capas (get/patch/validate/effective)", {},
            {
                {"get", "Config efectiva de un sujeto", command<Config::Get>(), {}},
                {"patch", "Aplica un JSON Merge Patch", command<Config::Patch>(), {}},
                {"validate", "Dry-run: veredicto + impacto, sin tocar nada", command<Config::Validate>(), {}},
                {"effective", "Config efectiva con procedencia por valor", command<Config::Effective>(), {}},
            }},
        {"tools", "Catálogo de tools (list/call/audit/trace)", {},
            {
                {"list", "Tools visibles para el llamador", command<Tools::ToolsList>(), {}},
                {"call", "Invoca una tool", command<Tools::ToolsCall>(), {}},
                {"audit", "Log de auditoría del broker", command<Tools::ToolsAudit>(), {}},
                {"trace", "Traza de una cadena de tools (correlation ID)", command<Tools::ToolsTrace>(), {}},
            }},
        {"enroll", "Enrola este dispositivo contra un CC", command<Enroll>(), {}},
        {"connect-account", "Conecta tu cuenta contra un CC vía device authorization flow", command<ConnectAccount>(),
            {}, true},
        {"connect-status", "Estado del wizard «Conecta tu cuenta» (device authorization flow)",
            command<ConnectStatus>(), {}},
        {"cc-status", "Estado del enlace con el CC", command<CCStatus>(), {}},
        {"diag", "Diagnóstico", {},
            {
                {"collect", "Genera el bundle de diagnóstico (zip, secretos redactados)", command<Diag::Collect>(), {}},
            }},
        {"lint", "Linter offline de bundles .mirvaloservice", synchronousCommand<Lint>(), {}},
        {"repair-registration", "DIAGNÓSTICO: mide si el bookmark BTM del LaunchAgent se puede re-apuntar",
            command<RepairRegistration>(), {}},
        {"uninstall", "Prepara la desinstalación (--prepare), borra el .app (--remove-app) y/o los datos (--purge)",
            command<Uninstall>(), {}},
    };
    return tree;
}

// The command line's description, each command's action under its CLI11 command.
struct CommandLineTree {
    struct Bound {
        const CLI::App* command;
        Action action;
        bool endsAtOnce;
    };
    std::shared_ptr<CLI::App> root;
    std::vector<Bound> actions;
};

void addCommands(CLI::App& parent, const std::vector<CommandEntry>& entries, CommandLineTree& tree)
{
    for (const CommandEntry& entry : entries) {
        CLI::App* command = parent.add_subcommand(entry.name, entry.abstract);
        command->group("Subcomandos");
        // The help flag each subcommand makes for itself is listed with the other options.
        command->get_help_ptr()->group(parent.get_help_ptr()->get_group());
        if (entry.declare) tree.actions.push_back({command, entry.declare(*command), entry.endsAtOnce});
        addCommands(*command, entry.subcommands, tree);
    }
}

CommandLineTree makeCommandLine()
{
    CommandLineTree tree;
    tree.root = std::make_shared<CLI::App>(Mirvaloctl::abstract, Mirvaloctl::commandName);
    CommandLine::setUp(*tree.root);
    tree.root->set_version_flag(
        "--version", std::string(MirvaloProtocolInfo::protocolVersion), "Muestra la versión y termina.");
    addCommands(*tree.root, commandTree(), tree);
    return tree;
}

// The command the arguments reached: the root, or the last subcommand selected.
const CLI::App& reached(const CLI::App& root)
{
    const CLI::App* command = &root;
    for (auto selected = command->get_subcommands(); !selected.empty(); selected = command->get_subcommands())
        command = selected.front();
    return *command;
}

// The usage printed after an error, and the help of a group: the help of the command the arguments reached, named with
// the root in front.
std::string usageOf(const CLI::App& root) { return root.help(); }

} // namespace

std::variant<Mirvaloctl::Selected, int> Mirvaloctl::parse(
    int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    CommandLineTree tree = makeCommandLine();
    try {
        tree.root->parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return tree.root->exit(help, out, err);
    } catch (const CLI::CallForVersion& version) {
        return tree.root->exit(version, out, err);
    } catch (const CLI::ParseError& error) {
        err << CommandLine::parseErrorText(*tree.root, error) << "\n" << usageOf(*tree.root) << std::flush;
        return CommandLine::usageStatus;
    }
    const CLI::App& command = reached(*tree.root);
    for (CommandLineTree::Bound& bound : tree.actions) {
        if (bound.command == &command) return Selected{tree.root, std::move(bound.action), bound.endsAtOnce};
    }
    // The root or a group: its help.
    out << usageOf(*tree.root) << std::flush;
    return 0;
}

namespace {

// Runs the selected command and gives the process's status, its failure written as the program ends it.
int runSelected(const Mirvaloctl::Selected& selected)
{
    try {
        EventLoop::shared().runToCompletion(selected.run());
        std::cout.flush();
        return 0;
    } catch (const Mirvaloctl::ExitCodeFailure&) {
        std::cout.flush();
        return Mirvaloctl::exitFailure;
    } catch (const Mirvaloctl::ValidationError& error) {
        std::cout.flush();
        std::cerr << "Error: " << error.description() << "\n" << usageOf(*selected.command) << std::flush;
        return CommandLine::usageStatus;
    } catch (...) {
        std::cout.flush();
        std::cerr << "Error: " << failureLine(std::current_exception()) << std::endl;
        return Mirvaloctl::exitFailure;
    }
}

} // namespace

int ctlMain(int argc, const char* const* argv)
{
    auto parsed = Mirvaloctl::parse(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const Mirvaloctl::Selected& selected = std::get<Mirvaloctl::Selected>(parsed);
    const int status = runSelected(selected);
    if (selected.endsAtOnce) {
        // Work of the command still runs on the loops' threads: end here rather than destroy the loops under it.
        std::cout.flush();
        std::cerr.flush();
        std::_Exit(status);
    }
    return status;
}

} // namespace mirvalo::mirvaloctl
