/*
 * Describes the running daemon to a client by building one JSON object from constants, process ids
 * and the catalogue in the context.
 */
#include "mirvalod/InfoOp.h"

#include <unistd.h>

#include "MirvaloProtocol/Handshake.h"
#include "mirvalod/DaemonCore.h"
#include "mirvalod/DaemonOpSchemas.h"

namespace mirvalo {

InfoOp::InfoOp() : DaemonOp("daemon.info", DaemonOpSchemas::info(), false) {}

Awaitable<JSONValue> InfoOp::execute(JSONValue::Object, DaemonOpContext context) const
{
    JSONValue::Array ops;
    ops.reserve(context.catalog.size());
    // The context was taken by value, so its names can be moved out instead of copied.
    for (std::string& name : context.catalog) ops.emplace_back(std::move(name));
    JSONValue::Object result;
    result.emplace("daemonVersion", DaemonCore::daemonVersion);
    result.emplace("protocolVersion", MirvaloProtocolInfo::protocolVersion);
    result.emplace("uid", getuid());
    result.emplace("pid", getpid());
    result.emplace("ops", std::move(ops));
    co_return result;
}

} // namespace mirvalo
