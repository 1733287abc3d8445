#include "mirvalo_agentd/trust/VendorTrustAPI.h"

#include "MirvaloProtocol/BusMethod.h"
#include "MirvaloProtocol/JSONRPC.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "mirvalo_agentd/trust/LocalCaller.h"

namespace mirvalo::VendorTrustAPI {

namespace {

Awaitable<JSONValue> status(std::shared_ptr<VendorTrust> trust)
{
    const VendorAllowlist allowlist = trust->allowlist();
    JSONValue::Array keys;
    for (const VendorKey& key : allowlist.keys)
        keys.emplace_back(key.keyId);
    co_return JSONValue::Object{{"revision", JSONValue(allowlist.revision)}, {"keys", JSONValue(std::move(keys))}};
}

Awaitable<JSONValue> rotate(std::shared_ptr<VendorTrust> trust, std::optional<JSONValue> params)
{
    if (!params) throw JSONRPCError(RPCErrorCode::invalidParams, "ctl.vendor.rotate exige el artefacto de rotación");
    // A decoding error passes on with its path. The signature covers the canonical form of the decoded list, so neither
    // the order nor the spacing of the params, nor members the record does not name, count.
    VendorKeyRotation rotation = VendorKeyRotation::decode(MirvaloJSON::toTree(*params));

    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    const auto apply = [trust, rotation = std::move(rotation)] { trust->applyRotation(rotation); };
    std::optional<VendorTrust::TrustError> refusal;
    try {
        co_await runBlocking(apply);
    } catch (const VendorTrust::TrustError& error) {
        refusal = error;
    }
    if (refusal) throw JSONRPCError(RPCErrorCode::invalidParams, refusal->description());
    // Read again: the revision in force now, whoever put it there.
    co_return JSONValue::Object{{"revision", JSONValue(trust->allowlist().revision)}};
}

} // namespace

void registerMethods(BusServer& bus, std::shared_ptr<VendorTrust> trust)
{
    LocalCaller::registerMethod(bus, std::string(BusMethod::Ctl::vendorStatus),
        [trust](const BusServer::CallerContext&, std::optional<JSONValue>) { return status(trust); });
    LocalCaller::registerMethod(bus, std::string(BusMethod::Ctl::vendorRotate),
        [trust](const BusServer::CallerContext&, std::optional<JSONValue> params) {
            return rotate(trust, std::move(params));
        });
}

} // namespace mirvalo::VendorTrustAPI
