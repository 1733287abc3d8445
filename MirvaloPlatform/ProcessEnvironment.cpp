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
    try {
        const std::string commandLine = readWholeFile("/proc/self/cmdline");
        // Arguments are separated by NUL bytes; the first one ends at the first NUL.
        return commandLine.substr(0, commandLine.find('\0'));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace mirvalo::ProcessEnvironment
