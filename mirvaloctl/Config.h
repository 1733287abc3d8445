#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/Executor.h"
#include "mirvaloctl/BusCommand.h"
#include "mirvaloctl/RootOptions.h"

namespace CLI {
class App;
}

namespace mirvalo::mirvaloctl {

// The `config` group of commands: a subject's layered configuration ("platform" or a service id), read, judged and
// changed through the agent, each answer printed whole as JSON.
struct Config {
    // Prints `value` as JSON for people to read, followed by a newline: two-space indentation, one member or element
    // per line, each member as `"key" : value` in key order, "/" escaped, non-ASCII as UTF-8, an empty object or array
    // as {} or [], a scalar alone as its JSON text. Throws EncodingError for a number that is not finite, and then
    // prints nothing.
    static void printJSON(const JSONValue& value);
    static void printJSON(const JSONValue& value, std::ostream& out);

    // The JSON text of a command's argument as a value: any JSON value, a bare string, number or null included. Text
    // that is not JSON throws the decoder's DecodingError.
    static JSONValue jsonArgument(std::string_view text);

    // The arguments of a command about one subject: `--root` and `<subject>`.
    struct SubjectArguments {
        RootOptions rootOptions;
        std::string subject;
        void declare(CLI::App& command);
    };
    // The arguments of a command that sends a merge patch: `--root`, `<subject>` and `<patch>`, the patch's JSON text
    // parsed only when the params are built.
    struct PatchArguments : SubjectArguments {
        std::string patch;
        void declare(CLI::App& command);
        std::function<std::optional<JSONValue>()> params() const;
    };

    // The subject's effective configuration ("config.get").
    struct Get : SubjectArguments {
        BusRequest request() const;
        Awaitable<void> run() const;
    };

    // Applies a merge patch to the subject's local layer ("config.patch") and prints the diff, the new epoch and
    // whether the service was restarted.
    struct Patch : PatchArguments {
        BusRequest request() const;
        Awaitable<void> run() const;
    };

    // Judges a merge patch without applying it ("config.validate"); a patch the agent refuses is printed as its
    // {"valid": false, ...} answer.
    struct Validate : PatchArguments {
        BusRequest request() const;
        Awaitable<void> run() const;
    };

    // With `provenance`, the effective configuration with the layer of each value and the epoch ("config.effective");
    // without it, exactly what `config get` prints.
    struct Effective : SubjectArguments {
        bool provenance = false;
        void declare(CLI::App& command);
        BusRequest request() const;
        Awaitable<void> run() const;
    };
};

} // namespace mirvalo::mirvaloctl
