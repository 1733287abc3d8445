#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Where the XPC stand-in's services listen: one Unix-domain socket per service name.
namespace mirvalo::XPCEndpoint {

// The folder of the services' sockets: owned by root, mode 0755.
inline constexpr const char* folder = "/run/mirvalo/xpc";
// The longest socket path a socket address holds (its 108 bytes end with a NUL).
inline constexpr std::size_t maxPathLength = 107;

// The socket of a service: `folder` + "/" + the name, or the name itself when it holds a
// "/" (so that tests and development setups can name any path). Throws
// XPCError::connectionInvalid for a name that is empty, "." or "..", holds a NUL byte, or
// gives a path longer than `maxPathLength`; a path is never truncated.
std::string socketPath(std::string_view serviceName);

// Makes sure `path` is a folder fit to hold service sockets: created with mode 0755 when
// missing (missing parents too, with the same mode), and refused unless it is a real folder,
// owned by root or by this process's user, that neither group nor others may write. Throws
// XPCError::listenFailed.
void prepareFolder(const std::string& path);

} // namespace mirvalo::XPCEndpoint
