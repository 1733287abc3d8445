#pragma once

#include <memory>

#include "mirvalod/DaemonOp.h"
#include "mirvalod/GrantsStore.h"

namespace mirvalo {

// "daemon.grants.sync": replaces the whole table of grants, on disk and in force, with the one
// the caller sends, {"grants": {"<service id>": ["<op>", ...]}}. A service left out loses every
// grant it held. Elements that are not strings are dropped; a service whose value is not an
// array refuses the sync before anything is written. Needs no grant. Answers {"services": n},
// the number of services in the new table, those with empty lists included.
class GrantsSyncOp final : public DaemonOp {
public:
    explicit GrantsSyncOp(std::shared_ptr<GrantsStore> store);

    Awaitable<JSONValue> execute(JSONValue::Object args, DaemonOpContext context) const override;

private:
    std::shared_ptr<GrantsStore> store_;
};

} // namespace mirvalo
