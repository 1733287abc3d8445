#include "mirvalo_agentd/configuration/ConfigManager.h"

#include "MirvaloPlatform/AtomicFile.h"
#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/SystemError.h"
#include "MirvaloProtocol/JSONRecord.h"
#include "MirvaloProtocol/MergePatch.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "mirvalo_agentd/configuration/ConfigDocument.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>

namespace mirvalo {

namespace fs = std::filesystem;

namespace {

std::string joinedPaths(const std::vector<std::string>& paths)
{
    std::string out;
    for (const std::string& path : paths) {
        if (!out.empty()) out += ',';
        out += path;
    }
    return out;
}

// How the meta file's write ended, once the layer file holds the change.
struct MetaOutcome {
    std::exception_ptr failure;                // none: written
    std::optional<std::string> restoreFailure; // after a failure: why the layer file could not be put back
};

// The two writes of a change, on the pool for blocking calls. A failed layer write throws and
// leaves everything as it was; a failed meta write puts the layer file back as it was.
MetaOutcome writeChange(const fs::path& layerFile, const std::string& layerBytes,
    const std::optional<std::string>& previousBytes, const fs::path& metaFile, const std::string& metaBytes)
{
    AtomicFile::write(layerBytes, layerFile);
    MetaOutcome outcome;
    try {
        AtomicFile::write(metaBytes, metaFile);
        return outcome;
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    try {
        // Without a backup: the ".bak" beside the layer already holds these previous bytes.
        if (previousBytes) {
            AtomicFile::replace(*previousBytes, layerFile);
        } else {
            fs::remove(layerFile);
        }
    } catch (const std::exception& error) {
        outcome.restoreFailure = error.what();
    }
    return outcome;
}

} // namespace

// ---- The manager ---------------------------------------------------------------------------

ConfigManager::ConfigManager(const Executor& executor, fs::path configDirectory, Logger logger)
    : SerialObject(executor), configDirectory_(std::move(configDirectory)), logger_(std::move(logger))
{
}

Awaitable<void> ConfigManager::registerSubject(std::string id, std::optional<SchemaNode> schema)
{
    return serialized(doRegisterSubject(std::move(id), std::move(schema)));
}

Awaitable<void> ConfigManager::doRegisterSubject(std::string id, std::optional<SchemaNode> schema)
{
    co_await turns_.take();
    const Turns::Held held(turns_);
    const std::int64_t epoch = loadEpoch(id);
    JSONValue defaults = ConfigDocument::defaults(schema ? &*schema : nullptr);
    subjects_.insert_or_assign(
        id, std::make_shared<const Subject>(Subject{id, std::move(schema), std::move(defaults)}));
    epochs_.insert_or_assign(std::move(id), epoch);
}

Awaitable<void> ConfigManager::onChange(ChangeObserver observer)
{
    return serialized(doOnChange(std::move(observer)));
}

Awaitable<void> ConfigManager::doOnChange(ChangeObserver observer)
{
    changeObservers_.push_back(std::move(observer));
    co_return;
}

Awaitable<JSONValue> ConfigManager::effective(std::string id)
{
    return serialized(doEffective(std::move(id)));
}

Awaitable<JSONValue> ConfigManager::doEffective(std::string id)
{
    co_await turns_.take();
    const Turns::Held held(turns_);
    const Documents read = documentsOf(*subject(id));
    co_return ConfigDocument::effective(read.defaults, read.local, read.remote);
}

Awaitable<JSONValue> ConfigManager::effectiveWithProvenance(std::string id)
{
    return serialized(doEffectiveWithProvenance(std::move(id)));
}

Awaitable<JSONValue> ConfigManager::doEffectiveWithProvenance(std::string id)
{
    co_await turns_.take();
    const Turns::Held held(turns_);
    const Documents read = documentsOf(*subject(id));
    co_return ConfigDocument::withProvenance(read.defaults, read.local, read.remote, epochs_.at(id));
}

Awaitable<std::map<std::string, std::int64_t>> ConfigManager::currentEpochs()
{
    return serialized(doCurrentEpochs());
}

Awaitable<std::map<std::string, std::int64_t>> ConfigManager::doCurrentEpochs()
{
    co_await turns_.take();
    const Turns::Held held(turns_);
    co_return std::map<std::string, std::int64_t>(epochs_.begin(), epochs_.end());
}

Awaitable<JSONValue> ConfigManager::validate(std::string id, JSONValue patch, ConfigOrigin origin)
{
    return serialized(doValidate(std::move(id), std::move(patch), origin));
}

Awaitable<JSONValue> ConfigManager::doValidate(std::string id, JSONValue patch, ConfigOrigin origin)
{
    co_await turns_.take();
    const Turns::Held held(turns_);
    JSONValue::Object answer;
    std::optional<JSONRPCError> refusal;
    try {
        const Checked checked = check(*subject(id), patch, origin);
        answer.emplace("valid", true);
        answer.emplace("affectedPaths", JSONValue::Array(checked.paths.begin(), checked.paths.end()));
        co_return answer;
    } catch (const ConfigError& error) {
        refusal = error.rpcError();
    } catch (const std::exception& error) {
        refusal = JSONRPCError(-32603, error.what());
    }
    JSONValue::Object details;
    details.emplace("code", refusal->code());
    details.emplace("message", refusal->message());
    details.emplace("data", refusal->data().value_or(JSONValue()));
    answer.emplace("valid", false);
    answer.emplace("error", std::move(details));
    co_return answer;
}

Awaitable<ConfigApplyResult> ConfigManager::apply(std::string id, JSONValue patch, ConfigOrigin origin)
{
    return serialized(doApply(std::move(id), std::move(patch), origin));
}

Awaitable<ConfigApplyResult> ConfigManager::doApply(std::string id, JSONValue patch, ConfigOrigin origin)
{
    co_await turns_.take();
    std::optional<Turns::Held> held(std::in_place, turns_);

    Checked checked = check(*subject(id), patch, origin);
    Documents& documents = checked.documents;
    const JSONValue before = ConfigDocument::effective(documents.defaults, documents.local, documents.remote);
    JSONValue& layer = origin == ConfigOrigin::cc ? documents.remote : documents.local;
    JSONValue changed = MergePatch::apply(patch, layer);

    const std::int64_t epoch = epochs_[id];
    if (epoch == std::numeric_limits<std::int64_t>::max()) throw ConfigError::epochExhausted(id);
    const std::int64_t next = epoch + 1;
    const fs::path layerPath = layerFile(id, origin);
    const fs::path metaPath = fileOf(id, ".meta.json");
    const std::string layerBytes = MirvaloJSON::encode(changed);
    const std::string metaBytes = MirvaloJSON::encode(boost::json::value(boost::json::object{{"epoch", next}}));

    auto write = [layerPath, layerBytes, previous = checked.originBytes, metaPath, metaBytes] {
        return writeChange(layerPath, layerBytes, previous, metaPath, metaBytes);
    };
    const MetaOutcome outcome = co_await runBlocking(write);
    if (outcome.failure) {
        if (outcome.restoreFailure) {
            logger_.error("config: no se pudo deshacer el cambio tras fallar el archivo de epoch",
                {{"subject", id}, {"error", *outcome.restoreFailure}});
            epochs_[id] = next;
        }
        std::rethrow_exception(outcome.failure);
    }
    epochs_[id] = next;

    layer = std::move(changed);
    const JSONValue after = ConfigDocument::effective(documents.defaults, documents.local, documents.remote);
    const ConfigApplyResult result{next, MergePatch::diff(before, after), false};
    logger_.info("config aplicada",
        {{"subject", id}, {"origin", std::string(rawValue(origin))}, {"epoch", std::to_string(next)},
            {"paths", joinedPaths(checked.paths)}});
    held.reset();

    const std::vector<ChangeObserver> observers = changeObservers_;
    for (const ChangeObserver& observer : observers) co_await observer(id, result);
    co_return result;
}

// ---- The check -----------------------------------------------------------------------------

ConfigManager::Checked ConfigManager::check(const Subject& subject, const JSONValue& patch, ConfigOrigin origin) const
{
    Checked checked;
    const std::vector<ConfigDocument::TouchedPath> touched = ConfigDocument::touchedPaths(patch);
    for (const ConfigDocument::TouchedPath& leaf : touched) checked.paths.push_back(leaf.path);

    const bool remote = origin == ConfigOrigin::cc;
    Layer own = readLayerStrictly(layerFile(subject.id, origin));
    checked.originBytes = std::move(own.bytes);
    JSONValue other = readLayer(fileOf(subject.id, remote ? ".local.json" : ".remote.json"));
    Documents& documents = checked.documents;
    documents.defaults = subject.defaults;

    if (subject.schema) {
        if (const auto denial = RiskPolicy::firstDenied(touched, *subject.schema, own.document, origin)) {
            throw ConfigError::riskDenied(denial->path, denial->risk, origin);
        }
        const JSONValue patched = MergePatch::apply(patch, own.document);
        const JSONValue candidate = remote ? ConfigDocument::effective(documents.defaults, other, patched)
                                           : ConfigDocument::effective(documents.defaults, patched, other);
        std::vector<SchemaViolation> violations = subject.schema->validate(candidate, "$");
        if (!violations.empty()) throw ConfigError::schemaViolations(std::move(violations));
    }
    (remote ? documents.remote : documents.local) = std::move(own.document);
    (remote ? documents.local : documents.remote) = std::move(other);
    return checked;
}

// ---- Files ---------------------------------------------------------------------------------

std::shared_ptr<const ConfigManager::Subject> ConfigManager::subject(const std::string& id) const
{
    const auto found = subjects_.find(id);
    if (found == subjects_.end()) throw ConfigError::unknownSubject(id);
    return found->second;
}

ConfigManager::Documents ConfigManager::documentsOf(const Subject& subject) const
{
    return Documents{
        subject.defaults, readLayer(fileOf(subject.id, ".local.json")), readLayer(fileOf(subject.id, ".remote.json"))};
}

fs::path ConfigManager::fileOf(const std::string& id, const char* suffix) const
{
    return configDirectory_ / (id + suffix);
}

fs::path ConfigManager::layerFile(const std::string& id, ConfigOrigin origin) const
{
    return fileOf(id, origin == ConfigOrigin::cc ? ".remote.json" : ".local.json");
}

JSONValue ConfigManager::readLayer(const fs::path& file) const
{
    try {
        return MirvaloJSON::decode(readWholeFile(file));
    } catch (const std::exception&) {
        return JSONValue::Object{};
    }
}

ConfigManager::Layer ConfigManager::readLayerStrictly(const fs::path& file) const
{
    std::string bytes;
    try {
        bytes = readWholeFile(file);
    } catch (const SystemError& error) {
        if (error.code() == ENOENT) return Layer{JSONValue::Object{}, std::nullopt};
        throw ConfigError::corruptLayer(file.string(), systemErrorText(error.code()));
    }
    try {
        JSONValue document = MirvaloJSON::decode(bytes);
        return Layer{std::move(document), std::move(bytes)};
    } catch (const DecodingError& error) {
        throw ConfigError::corruptLayer(file.string(), error.describeWithPath());
    }
}

std::int64_t ConfigManager::loadEpoch(const std::string& id) const
{
    try {
        const auto values = readJSON<std::map<std::string, std::int64_t>>(
            MirvaloJSON::parse(readWholeFile(fileOf(id, ".meta.json"))));
        const auto found = values.find("epoch");
        return found == values.end() ? 0 : found->second;
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace mirvalo
