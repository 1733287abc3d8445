#include "mirvalod/GrantsSyncOp.h"

#include <stdexcept>
#include <utility>

#include "MirvaloRuntime/BlockingPool.h"
#include "mirvalod/DaemonOpError.h"
#include "mirvalod/DaemonOpSchemas.h"

namespace mirvalo {

namespace {

// The table a sync asks for. Fails, before anything is written, on a value that is not an array.
GrantsStore::Table tableOf(JSONValue::Object& grants)
{
    GrantsStore::Table table;
    for (auto& [serviceId, value] : grants) {
        JSONValue::Array* ops = value.arrayValue();
        if (!ops) throw DaemonOpError("concesiones de " + serviceId + ": se esperaba array de strings");
        std::vector<std::string> names;
        names.reserve(ops->size());
        for (JSONValue& op : *ops) {
            if (std::string* name = op.stringValue()) names.push_back(std::move(*name));
        }
        table.emplace(serviceId, std::move(names));
    }
    return table;
}

} // namespace

GrantsSyncOp::GrantsSyncOp(std::shared_ptr<GrantsStore> store)
    : DaemonOp("daemon.grants.sync", DaemonOpSchemas::grantsSync(), false), store_(std::move(store))
{
    if (!store_) throw std::logic_error("GrantsSyncOp: sin almacén de concesiones");
}

Awaitable<JSONValue> GrantsSyncOp::execute(JSONValue::Object args, DaemonOpContext) const
{
    const auto grants = args.find("grants");
    JSONValue::Object* services = grants == args.end() ? nullptr : grants->second.objectValue();
    if (!services) throw DaemonOpError("grants no es objeto");
    GrantsStore::Table table = tableOf(*services);
    const std::size_t count = table.size();
    // The work is a named local: g++ 12 destroys a lambda made inside the co_await twice.
    auto work = [store = store_, table = std::move(table)] { store->replace(table); };
    co_await runBlocking(std::move(work));
    JSONValue::Object result;
    result.emplace("services", count);
    co_return result;
}

} // namespace mirvalo
