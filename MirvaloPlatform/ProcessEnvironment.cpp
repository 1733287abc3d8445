/*
 * Reads this process's variables and command line into owned strings, afresh on each call. The
 * variables come from the C library's environ array, the arguments from the kernel's NUL-separated
 * text, which firstArgument also goes through.
 */
#include "MirvaloPlatform/ProcessEnvironment.h"

#include <cstring>
#include <exception>
#include <unistd.h>

#include "MirvaloPlatform/FileIO.h"

extern char** environ;

namespace mirvalo::ProcessEnvironment {

Environment current()
{
    Environment environment;
    // environ itself can be null, for instance after clearenv(); the result is then empty.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* text = *entry;
        const char* equals = std::strchr(text, '=');
        if (equals == nullptr) continue;
        // The first definition wins, as getenv() sees it.
        environment.emplace(std::string(text, equals), std::string(equals + 1));
    }
    return environment;
}

std::string firstArgument()
{
    std::vector<std::string> arguments = commandLineArguments();
    return arguments.empty() ? std::string() : std::move(arguments.front());
}

std::vector<std::string> commandLineArguments()
{
    std::string commandLine;
    try {
        commandLine = readWholeFile("/proc/self/cmdline");
    } catch (const std::exception&) {
        return {};
    }
    // Each argument ends with a NUL byte, an empty one included.
    std::vector<std::string> arguments;
    // Stepping past each NUL keeps empty arguments: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
    // Text left without a final NUL becomes the last argument.
    for (std::size_t start = 0; start < commandLine.size();) {
        const std::size_t end = commandLine.find('\0', start);
        if (end == std::string::npos) {
            arguments.push_back(commandLine.substr(start));
            break;
        }
        arguments.push_back(commandLine.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

} // namespace mirvalo::ProcessEnvironment
