#include "mirvalo_agentd/configuration/FeatureFlagStore.h"

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloProtocol/MirvaloJSON.h"

namespace mirvalo {

const FeatureFlags FeatureFlags::empty{};

FeatureFlags FeatureFlagStore::current() const
{
    JSONValue document;
    try {
        document = MirvaloJSON::decode(readWholeFile(url_));
    } catch (const Error&) {
        return FeatureFlags::empty;
    }
    const JSONValue::Object* members = document.objectValue();
    if (members == nullptr) return FeatureFlags::empty;
    FeatureFlags flags;
    for (const auto& [feature, value] : *members) {
        if (value.boolValue() == false) flags.disabled.insert(feature);
    }
    return flags;
}

} // namespace mirvalo
