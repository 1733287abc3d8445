#pragma once

#include <string>
#include <vector>

#include "mirvalod/DaemonPeerVerdict.h"

namespace mirvalo {

// What an operation is given besides its arguments.
struct DaemonOpContext {
    // Every operation name of the catalogue, in ascending byte order.
    std::vector<std::string> catalog;
    // The gate's verdict on the caller.
    DaemonPeerVerdict peer;
};

} // namespace mirvalo
