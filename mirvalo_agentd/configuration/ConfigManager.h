#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloProtocol/SchemaNode.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/SerialObject.h"
#include "MirvaloRuntime/Turns.h"
#include "mirvalo_agentd/configuration/ConfigError.h"
#include "mirvalo_agentd/configuration/ConfigOrigin.h"
#include "mirvalo_agentd/configuration/RiskPolicy.h"

namespace mirvalo {

// What an applied change gives back.
struct ConfigApplyResult {
    std::int64_t epoch = 0;   // the subject's epoch after the change
    JSONValue diff;           // the merge patch from the effective document before to after; {} when equal
    bool restartRequired = false; // never set by the manager: the service's answer decides

    friend bool operator==(const ConfigApplyResult&, const ConfigApplyResult&) = default;
};

// The configuration of the platform and of every installed service, one subject each. A
// subject's effective document is computed on every read from three layers: its schema's
// defaults, the local layer (changes of local user interfaces and of services) and the remote
// layer (changes of the control centre), the remote one on top. Each subject has an epoch that
// grows by one with every applied change and survives restarts.
//
// Three files per subject in the configuration folder, all canonical JSON written with
// `AtomicFile::write` (the previous content kept as "<name>.bak"):
//   "<id>.local.json"   the local layer: the merge of every change of origin ui or agent
//   "<id>.remote.json"  the remote layer: the same for origin cc
//   "<id>.meta.json"    {"epoch": n}
// Reads take a missing, unreadable or undecodable layer file as {}; nothing is cached, so a
// file edited by hand counts from the next read on. A change, however, is refused while the
// layer it goes to exists but cannot be read or decoded: a hand-edited file is never replaced
// unseen.
//
// A serial object. Every operation takes its turn: a change runs its check, both writes and the
// raise of the epoch in one turn, and no other operation, reads included, runs in between,
// although the writes themselves run on the pool for blocking calls.
class ConfigManager : public SerialObject {
public:
    struct Subject {
        std::string id;
        std::optional<SchemaNode> schema; // none: no defaults and no checks
        JSONValue defaults;               // the schema's, worked out once at registration
    };

    // Awaited after every applied change, in the order added, once the manager serves other
    // calls again. An observer's failure ends `apply` with it; the change stays applied.
    using ChangeObserver = std::function<Awaitable<void>(std::string id, ConfigApplyResult result)>;

    ConfigManager(const Executor& executor, std::filesystem::path configDirectory, Logger logger);

    const std::filesystem::path& configDirectory() const noexcept { return configDirectory_; }

    // Adds or replaces a subject and (re)loads its epoch from "<id>.meta.json": the value of
    // "epoch" when the file decodes as an object whose every member is a 64-bit integer, else 0.
    // Never fails.
    Awaitable<void> registerSubject(std::string id, std::optional<SchemaNode> schema);

    Awaitable<void> onChange(ChangeObserver observer);

    // The defaults, then the local layer, then the remote layer. Throws ConfigError
    // unknownSubject.
    Awaitable<JSONValue> effective(std::string id);

    // {"effective": the document, "provenance": {leaf path: "remote" | "local" | "default" |
    // "unknown"}, "epoch": n}. Throws ConfigError unknownSubject.
    Awaitable<JSONValue> effectiveWithProvenance(std::string id);

    // The epoch of every registered subject (0 for one never changed).
    Awaitable<std::map<std::string, std::int64_t>> currentEpochs();

    // The check of `apply` as a dry run, answered in JSON: {"valid": true, "affectedPaths": [...]}
    // or {"valid": false, "error": {"code", "message", "data" (null when none)}}. Never fails,
    // writes nothing.
    Awaitable<JSONValue> validate(std::string id, JSONValue patch, ConfigOrigin origin);

    // Checks the change, merges the patch into the layer of the origin, raises the epoch, then
    // awaits the observers. Throws ConfigError from the check (nothing written), ConfigError
    // epochExhausted at the largest epoch (nothing written), the SystemError of a failed write.
    // A failed write of the meta file puts the layer file's previous bytes back (removes it
    // when it did not exist) and keeps the epoch; when that restore fails too it is logged and
    // the layer keeps the change, the epoch in memory raised.
    Awaitable<ConfigApplyResult> apply(std::string id, JSONValue patch, ConfigOrigin origin);

private:
    // What a read of a subject computes from: its schema's defaults and its two layers as
    // reads take them.
    struct Documents {
        JSONValue defaults;
        JSONValue local;
        JSONValue remote;
    };

    // A layer as a change sees it: its document and, when the file exists, its bytes.
    struct Layer {
        JSONValue document;
        std::optional<std::string> bytes;
    };

    // What the check read and found, for the change that follows it.
    struct Checked {
        std::vector<std::string> paths; // the touched paths
        Documents documents;            // the origin's layer read strictly
        std::optional<std::string> originBytes; // the origin's layer file as it was; none when missing
    };

    Awaitable<void> doRegisterSubject(std::string id, std::optional<SchemaNode> schema);
    Awaitable<void> doOnChange(ChangeObserver observer);
    Awaitable<JSONValue> doEffective(std::string id);
    Awaitable<JSONValue> doEffectiveWithProvenance(std::string id);
    Awaitable<std::map<std::string, std::int64_t>> doCurrentEpochs();
    Awaitable<JSONValue> doValidate(std::string id, JSONValue patch, ConfigOrigin origin);
    Awaitable<ConfigApplyResult> doApply(std::string id, JSONValue patch, ConfigOrigin origin);

    std::shared_ptr<const Subject> subject(const std::string& id) const;
    // Throws ConfigError from the risk rule, the schema or the origin's layer.
    Checked check(const Subject& subject, const JSONValue& patch, ConfigOrigin origin) const;

    Documents documentsOf(const Subject& subject) const;
    std::filesystem::path fileOf(const std::string& id, const char* suffix) const;
    std::filesystem::path layerFile(const std::string& id, ConfigOrigin origin) const;
    // {} when missing, unreadable or undecodable.
    JSONValue readLayer(const std::filesystem::path& file) const;
    // {} when missing; throws ConfigError corruptLayer when it exists but cannot be read or decoded.
    Layer readLayerStrictly(const std::filesystem::path& file) const;
    std::int64_t loadEpoch(const std::string& id) const;

    const std::filesystem::path configDirectory_;
    const Logger logger_;
    std::map<std::string, std::shared_ptr<const Subject>, std::less<>> subjects_;
    std::map<std::string, std::int64_t, std::less<>> epochs_;
    std::vector<ChangeObserver> changeObservers_;
    Turns turns_; // one operation at a time across the waits of a change
};

} // namespace mirvalo
