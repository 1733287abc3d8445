#pragma once

#include <memory>

#include "MirvaloBus/BusServer.h"
#include "mirvalo_agentd/trust/VendorTrust.h"

namespace mirvalo::VendorTrustAPI {

// Registers "ctl.vendor.status" and "ctl.vendor.rotate" over `trust`, each only for bound local programs (LocalCaller):
// nothing of the system sends them but the administrator's tools.
//
// "ctl.vendor.status" ignores its params and answers {"revision", "keys"}: the revision of the allowlist in force and
// its key ids in allowlist order, never the public keys.
//
// "ctl.vendor.rotate" takes the rotation record itself as params and answers {"revision"} of the allowlist in force
// afterwards. Absent params: -32602 "ctl.vendor.rotate exige el artefacto de rotación"; a refused rotation: -32602 with
// the trust's "rotación rechazada: ..."; params that are no rotation and a failed write pass on, so the bus answers
// them -32603 with their text. The synced write runs on the blocking pool.
void registerMethods(BusServer& bus, std::shared_ptr<VendorTrust> trust);

} // namespace mirvalo::VendorTrustAPI
