#pragma once

#include <cstddef>

#include "mirvalod/DaemonOp.h"

namespace mirvalo {

// "fs.readProtectedPath": the bytes of one regular file of at most `maxBytes`, for a service
// that holds the grant. Takes {"path"}, used exactly as sent (relative to the daemon's current
// folder, no tilde, links before the last component followed as the file system does) and
// answers {"path" (as sent), "size" (the bytes read), "contentsBase64"}.
//
// Nothing is opened that was not first seen to be a regular file, since opening a device can
// act on it; the file is then read through one descriptor that must still be that file, and
// never beyond the cap, whatever size it reported.
class FsReadProtectedPathOp final : public DaemonOp {
public:
    static constexpr std::size_t maxBytes = 1048576;

    FsReadProtectedPathOp();

    Awaitable<JSONValue> execute(JSONValue::Object args, DaemonOpContext context) const override;
};

} // namespace mirvalo
