#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <variant>

#include "MirvaloPlatform/ProcessEnvironment.h"

namespace mirvalo {

// The command `mirvalod`: the privileged daemon's two options and its whole life, `run()`.
struct Mirvalod {
    static constexpr const char* commandName = "mirvalod";
    static constexpr const char* abstract = "Mirvalo — daemon de operaciones privilegiadas (catálogo cerrado)";
    static constexpr const char* version = "0.1.0";
    static constexpr const char* machServiceHelp = "Nombre del Mach service a escuchar (los e2e pasan uno efímero).";
    static constexpr const char* rootHelp = "Raíz de estado del daemon (los e2e pasan una efímera).";

    // Exit statuses of the program.
    static constexpr int exitUsage = 64;
    static constexpr int exitFailure = 1;

    // The machine-wide root: "Mirvalo" in the machine's Application Support folder.
    static std::string defaultRoot();

    std::string machService;
    std::string root;

    // Parses the arguments after the program name. Gives the command, or the exit status when
    // the program ends here: 0 after printing the help or the version on `out`, 64 after
    // printing a parse error and the usage on `err`. Nothing is created.
    static std::variant<Mirvalod, int> parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

    // The start-up, then the calling thread parked for good: returns only by throwing, for a
    // step that failed (the daemon's folder, its audit database, its listener).
    [[noreturn]] void run(const Environment& environment) const;
};

// The program entry: parses the arguments and runs the command; 64 for the option errors,
// 1 with "Error: " and the failure's text on standard error for a failed start-up. A write
// to a closed pipe never ends the program.
int mirvalodMain(int argc, const char* const* argv);

} // namespace mirvalo
