#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

#include "MirvaloProtocol/Error.h"
#include "MirvaloRuntime/Executor.h"

namespace mirvalo {

// The command `mirvalo-agentd`: its three options and its whole life, `run()`.
struct MirvaloAgent {
    static constexpr const char* commandName = "mirvalo-agentd";
    static constexpr const char* abstract = "Mirvalo — supervisor de servicios (el cerebro de la plataforma)";
    static constexpr const char* devHelp = "Modo dev: proceso foreground, verificadores permisivos, sin launchd.";
    static constexpr const char* rootHelp =
        "Raíz de datos (config, services, sockets, colas). Obligatoria en --dev; en producción default "
        "~/.local/share/Mirvalo.";
    static constexpr const char* watchHelp = "Hot-reload: reiniciar servicios al recompilar su binario (solo --dev).";

    // Exit statuses of the program.
    static constexpr int exitUsage = 64;
    static constexpr int exitFailure = 1;

    // A combination of options the command refuses; printed with the usage, status 64.
    class ValidationError : public Error {
    public:
        using Error::Error;
    };

    // Start-up outside development mode found no vendor allowlist. The reason has already
    // been logged, so nothing more is printed; status 1.
    class VendorGateMissing : public Error {
    public:
        static constexpr const char* text =
            "producción exige el gate vendor provisionado (vendor/allowlist.json en el root o seed en el bundle)";
        VendorGateMissing() : Error(text) {}
    };

    bool dev = false;
    std::optional<std::string> root;
    bool watch = false;

    // Parses the arguments after the program name. Gives the command, or the exit status
    // when the program ends here: 0 after printing the help on `out`, 64 after printing a
    // parse error and the usage on `err`.
    static std::variant<MirvaloAgent, int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

    // The usage text printed after an error.
    static std::string usage();

    // The option checks, in order: "--dev requiere --root <dir>." and "--watch es solo de
    // --dev."; throws ValidationError. Nothing is created before they pass.
    void validate() const;

    // The agent's life: start-up, the main loop until SIGTERM or SIGINT, the orderly stop.
    // Returns only after the orderly stop; throws for a failed start-up.
    Awaitable<void> run() const;
};

// The program entry: parses the arguments, runs the command as a task on the process-wide
// event loop and turns its outcome into the exit status (0 after a normal return, 64 for the
// option errors, 1 for the missing vendor gate without a word, else 1 with "Error: " and the
// failure's text on standard error). A write to a closed pipe or socket never ends the
// program.
int agentMain(int argc, const char* const* argv);

} // namespace mirvalo
