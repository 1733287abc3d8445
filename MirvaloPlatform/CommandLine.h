#pragma once

// What the programs' command lines share on top of the command-line facility (CLI11): Spanish help, the usage status
// and the Spanish texts of its parse errors.

#include <string>

namespace CLI {
class App;
class ParseError;
} // namespace CLI

namespace mirvalo::CommandLine {

// The exit status of an error of the command line or of a combination of options a command refuses.
inline constexpr int usageStatus = 64;

// The help flag and the labels in Spanish, options under "Opciones" and subcommands under "Subcomandos". Called before
// anything is added to `app`: its subcommands and options take these settings over.
void setUp(CLI::App& app);

// "Error: " and the Spanish text of `error`, raised while `app` parsed.
std::string parseErrorText(const CLI::App& app, const CLI::ParseError& error);

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the program. A handler rather
// than an ignored signal: the programs a program starts begin with the default action, whatever starts them.
void survivePipeSignals();

} // namespace mirvalo::CommandLine
