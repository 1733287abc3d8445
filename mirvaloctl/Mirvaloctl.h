#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <variant>

#include "MirvaloProtocol/Error.h"
#include "MirvaloRuntime/Executor.h"

namespace CLI {
class App;
}

namespace mirvalo::mirvaloctl {

// The root command `mirvaloctl`: the command tree, its parsing and the ways a command ends.
struct Mirvaloctl {
    static constexpr const char* commandName = "mirvaloctl";
    static constexpr const char* abstract = "Mirvalo — CLI de operación de la plataforma";

    static constexpr int exitFailure = 1;

    // A command that has printed its own verdict lines ends with this: status 1, nothing on standard error.
    class ExitCodeFailure : public Error {
    public:
        ExitCodeFailure()
            : Error("exit code 1")
        {
        }
    };

    // A combination of options a command refuses: the message and the command's usage on standard error, status 64.
    class ValidationError : public Error {
    public:
        using Error::Error;
    };

    // The selected command, its options bound, ready to run; it keeps the parsed command line.
    struct Selected {
        std::shared_ptr<CLI::App> command;
        std::function<Awaitable<void>()> run;
        // The command leaves work in the background (a connection still closing): the process ends, once its output
        // is flushed, without tearing down the loops that work runs on.
        bool endsAtOnce = false;
    };

    // Parses the arguments after the program name. Gives the selected command, or the exit status when the program ends
    // here: 0 after the version or a help on `out` (the root and every group show their help without a subcommand), 64
    // after an error of the command line and the usage on `err`.
    static std::variant<Selected, int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
};

// The program entry: parses the arguments, runs the selected command as a task on the process-wide event loop and turns
// its ending into the exit status: 0 when it returns; "Error: " and the failure's text on standard error and 1 when it
// fails; 1 without a word for the exit-code failure; for a validation error its message and the command's usage, 64.
int ctlMain(int argc, const char* const* argv);

} // namespace mirvalo::mirvaloctl
