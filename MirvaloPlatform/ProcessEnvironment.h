#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mirvalo {

// A set of environment variables, by name. Operations that read the environment take one of
// these, so that tests can hand them any set; programs pass `ProcessEnvironment::current()`.
using Environment = std::map<std::string, std::string, std::less<>>;

namespace ProcessEnvironment {

// The environment of this process, as it stands now.
Environment current();

// The process's first command-line argument as it was given (the empty text when there is
// none), read from /proc/self/cmdline so that it is available outside main().
std::string firstArgument();

// Every command-line argument of the process, the first included, exactly as it was given
// (/proc/self/cmdline); empty when they cannot be read.
std::vector<std::string> commandLineArguments();

} // namespace ProcessEnvironment
} // namespace mirvalo
