/*
 * Puts CLI11's help labels and parse errors into Spanish and lets the process outlive a pipe's
 * reader. Error texts are chosen by the exception's dynamic type, with CLI11's own message as the
 * last resort.
 */
#include "MirvaloPlatform/CommandLine.h"

#include <CLI/CLI.hpp>

#include <csignal>

namespace mirvalo::CommandLine {

void setUp(CLI::App& app)
{
    app.option_defaults()->group("Opciones");
    app.set_help_flag("-h,--help", "Muestra esta ayuda y termina.");
    const auto formatter = app.get_formatter();
    formatter->label("Usage", "Uso");
    formatter->label("OPTIONS", "OPCIONES");
    formatter->label("SUBCOMMAND", "SUBCOMANDO");
    formatter->label("SUBCOMMANDS", "SUBCOMANDOS");
    formatter->label("Positionals", "Argumentos");
    formatter->label("REQUIRED", "OBLIGATORIO");
}

std::string parseErrorText(const CLI::App& app, const CLI::ParseError& error)
{
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        std::string extras;
        // Passing true also collects what subcommands left unparsed, not just the arguments left
        // on `app` itself.
        for (const std::string& argument : app.remaining(true)) extras += (extras.empty() ? "" : " ") + argument;
        return "Error: argumento no reconocido: " + extras;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        const std::string text = error.what();
        return "Error: falta el valor de " + text.substr(0, text.find(':'));
    }
    if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
        const std::string text = error.what();
        const auto colon = text.find(": ");
        // Keeps what follows the first ": ", so "Could not convert: --n = x" gives "--n = x".
        return "Error: valor no válido: " + (colon == std::string::npos ? text : text.substr(colon + 2));
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        static constexpr std::string_view suffix = " is required";
        const std::string text = error.what();
        // The strict size test makes sure a name is left to show: "--out is required" loses 12
        // characters and leaves "--out".
        if (text.size() > suffix.size() && text.ends_with(suffix))
            return "Error: falta " + text.substr(0, text.size() - suffix.size());
    }
    return std::string("Error: ") + error.what();
}

void survivePipeSignals()
{
    struct sigaction action {};
    action.sa_handler = [](int) {};
    ::sigemptyset(&action.sa_mask);
    // Restartable calls that the signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

} // namespace mirvalo::CommandLine
