#pragma once

#include <string>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/SchemaNode.h"
#include "MirvaloRuntime/Executor.h"
#include "mirvalod/DaemonOpContext.h"

namespace mirvalo {

// One privileged operation of the daemon's catalogue. Its name, argument schema and grant
// flag are fixed when it is built. `execute` runs only after the caller, the grant and the
// arguments have passed (DaemonCore); it fails with DaemonOpError for its own refusals, and
// whatever else it throws is reported the same way, as the operation's failure.
//
// Operations run concurrently with each other and with themselves: one that needs exclusion
// provides it, and one that blocks (files, child programs) does so through runBlocking.
class DaemonOp {
public:
    virtual ~DaemonOp() = default;
    DaemonOp(const DaemonOp&) = delete;
    DaemonOp& operator=(const DaemonOp&) = delete;

    const std::string& name() const noexcept { return name_; }
    const SchemaNode& argsSchema() const noexcept { return argsSchema_; }
    // True when a request must name a service that holds a grant for this operation.
    bool requiresGrant() const noexcept { return requiresGrant_; }

    virtual Awaitable<JSONValue> execute(JSONValue::Object args, DaemonOpContext context) const = 0;

protected:
    DaemonOp(std::string name, SchemaNode argsSchema, bool requiresGrant)
        : name_(std::move(name)), argsSchema_(std::move(argsSchema)), requiresGrant_(requiresGrant)
    {
    }

private:
    const std::string name_;
    const SchemaNode argsSchema_;
    const bool requiresGrant_;
};

} // namespace mirvalo
