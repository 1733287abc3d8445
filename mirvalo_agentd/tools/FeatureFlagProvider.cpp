/*
 * Adapts a feature flag store to the broker's flag provider: each call starts a coroutine that
 * reads its own copy of the store.
 */
#include "mirvalo_agentd/tools/FeatureFlagProvider.h"

#include "MirvaloRuntime/BlockingPool.h"

namespace mirvalo {

namespace {

Awaitable<FeatureFlags> readFlags(FeatureFlagStore store)
{
    auto read = [store] { return store.current(); };
    co_return co_await runBlocking(read);
}

} // namespace

ToolBroker::FlagProvider featureFlagProvider(FeatureFlagStore store)
{
    return [store = std::move(store)] { return readFlags(store); };
}

} // namespace mirvalo
