#pragma once

#include "mirvalod/DaemonOp.h"

namespace mirvalo {

// "daemon.info": which daemon a client reached. Takes the empty object, needs no grant and
// answers {"daemonVersion", "protocolVersion", "uid" (the real user id), "pid", "ops" (the
// catalogue as the context gives it)}. Never fails.
class InfoOp final : public DaemonOp {
public:
    InfoOp();

    Awaitable<JSONValue> execute(JSONValue::Object args, DaemonOpContext context) const override;
};

} // namespace mirvalo
