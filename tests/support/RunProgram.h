#pragma once

// Runs a program to its end with exactly the given arguments and environment, and keeps what
// a user would see: exit status, standard output and standard error.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloPlatform/ProcessEnvironment.h"

namespace mirvalo::testsupport {

struct ProgramResult {
    int status = -1; // the exit status, or 128 plus the signal that ended it
    std::string output;
    std::string errors;
};

struct RunOptions {
    // The folder the program starts in; this process's when absent.
    std::optional<std::filesystem::path> workingDirectory{};
    // The program's first argument; its path when absent.
    std::optional<std::string> firstArgument{};
};

// `environment` with this process's ThreadSanitizer options added when it names none, so that the programs a
// test starts take the same suppressions as the test itself.
Environment withSanitizerOptions(Environment environment);

// `arguments` come after the program name. The program reads an empty standard input and
// starts with every signal at its default action and none blocked. Throws when it cannot
// be started.
ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const Environment& environment, const RunOptions& options = {});

} // namespace mirvalo::testsupport
