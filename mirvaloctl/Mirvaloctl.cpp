#include "mirvaloctl/Mirvaloctl.h"

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "MirvaloPlatform/CommandLine.h"
#include "MirvaloProtocol/Handshake.h"
#include "MirvaloRuntime/EventLoop.h"
#include "mirvaloctl/Lint.h"
#include "mirvaloctl/Output.h"
#include "mirvaloctl/RepairRegistration.h"
#include "mirvaloctl/ServiceCommands.h"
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
    std::shared_ptr<CLI::App> root;
    std::vector<std::pair<const CLI::App*, Action>> actions;
};

void addCommands(CLI::App& parent, const std::vector<CommandEntry>& entries, CommandLineTree& tree)
{
    for (const CommandEntry& entry : entries) {
        CLI::App* command = parent.add_subcommand(entry.name, entry.abstract);
        command->group("Subcomandos");
        // The help flag each subcommand makes for itself is listed with the other options.
        command->get_help_ptr()->group(parent.get_help_ptr()->get_group());
        if (entry.declare) tree.actions.emplace_back(command, entry.declare(*command));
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
    for (auto& [app, action] : tree.actions) {
        if (app == &command) return Selected{tree.root, std::move(action)};
    }
    // The root or a group: its help.
    out << usageOf(*tree.root) << std::flush;
    return 0;
}

int ctlMain(int argc, const char* const* argv)
{
    auto parsed = Mirvaloctl::parse(argc, argv, std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const Mirvaloctl::Selected& selected = std::get<Mirvaloctl::Selected>(parsed);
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

} // namespace mirvalo::mirvaloctl
