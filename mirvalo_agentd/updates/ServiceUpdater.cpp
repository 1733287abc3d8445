/*
 * Replaces an installed service with the version in a downloaded artifact and puts the old version
 * back if the new one fails its grace window. One update runs at a time under the operation lock;
 * doUpdate owns the staging folder and runRoad takes the steps in order: stage, verify, check
 * dependencies, snapshot, migrate, stop, swap folders, start, watch, commit. A Road carries what
 * rollback needs: the parked bundle, the snapshot and any lowered vendor record. Bundles change
 * place by renames under the root folder, and registerAndStart serves both the new version and the
 * restored one.
 */
#include "mirvalo_agentd/updates/ServiceUpdater.h"

#include "MirvaloPlatform/FileIO.h"
#include "MirvaloPlatform/HostPlatform.h"
#include "MirvaloPlatform/TreeRemoval.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloProtocol/SemVer.h"
#include "MirvaloProtocol/VendorRecords.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/UUID.h"
#include "MirvaloVendor/BundleSeal.h"
#include "mirvalo_agentd/configuration/ConfigManager.h"
#include "mirvalo_agentd/supervision/DependencyGraph.h"
#include "mirvalo_agentd/tools/ToolBroker.h"
#include "mirvalo_agentd/trust/VendorTrust.h"
#include "mirvalo_agentd/updates/UpdateGateVerifier.h"

#include <boost/asio/this_coro.hpp>

namespace mirvalo {

namespace fs = std::filesystem;

ServiceUpdater::UpdateError ServiceUpdater::UpdateError::notInstalled(const std::string& id)
{
    return {Kind::notInstalled, id + " no está instalado — usa service.install"};
}

// The text names the artifact's id first: expected "a" and got "b" give "el artefacto es de 'b'
// pero el update apunta a 'a'".
ServiceUpdater::UpdateError ServiceUpdater::UpdateError::sameArtifactRequired(const std::string& expected,
                                                                              const std::string& got)
{
    return {Kind::sameArtifactRequired, "el artefacto es de '" + got + "' pero el update apunta a '" + expected + "'"};
}

ServiceUpdater::UpdateError ServiceUpdater::UpdateError::rejected(std::string text)
{
    return {Kind::rejected, std::move(text)};
}

ServiceUpdater::UpdateError ServiceUpdater::UpdateError::dependencyProblem(const std::string& finding)
{
    return {Kind::dependencyProblem, "dependencias: " + finding};
}

ServiceUpdater::UpdateError ServiceUpdater::UpdateError::migrationFailed(const std::string& reason)
{
    return {Kind::migrationFailed, "migración de config falló: " + reason};
}

// Thrown only after rollback() has returned, so the text may say that the rollback is applied.
// From 1.2.0 to 1.3.0 it reads "1.2.0→1.3.0 falló la ventana de gracia (<reason>) — rollback a
// 1.2.0 aplicado".
ServiceUpdater::UpdateError ServiceUpdater::UpdateError::rolledBack(const std::string& id, const std::string& from,
                                                                    const std::string& to, const std::string& reason)
{
    return {Kind::rolledBack, "update de " + id + " " + from + "→" + to + " falló la ventana de gracia (" + reason +
                                  ") — rollback a " + from + " aplicado"};
}

// Stands for one case: the parked bundle could not be renamed back to its old place, so the old
// version was not started again.
ServiceUpdater::UpdateError ServiceUpdater::UpdateError::rollbackAlsoFailed(const std::string& id,
                                                                            const std::string& reason)
{
    return {Kind::rollbackAlsoFailed, "rollback de " + id + " falló: " + reason};
}

namespace {

std::string textOf(const std::exception& error)
{
    return error.what();
}

// The seal of a bundle, or nothing when it cannot be read or decoded.
std::optional<HashManifest> readSeal(const fs::path& bundle)
{
    try {
        return HashManifest::decode(MirvaloJSON::parse(readWholeFile(bundle / BundleSeal::manifestFile)));
    } catch (const std::exception&) {
        // Both callers take a missing seal as a reason to leave the vendor record untouched.
        return std::nullopt;
    }
}

} // namespace

// What one update has found and done so far.
struct ServiceUpdater::Road {
    fs::path staging;
    fs::path snapshot;
    // Never changed after it is filled, so its bundle and executable paths are valid again as soon
    // as rollback moves the folder back.
    RegisteredService old;
    RegisteredService fresh; // the new version; its bundle URL is its place under "services" once placed
    // Where the old bundle waits under "previous" while the new one is tried. It stays there after
    // a successful update, until a later update with the same folder name clears it.
    fs::path parked;
    fs::path destination;
    // The record's value before an approved downgrade lowered it (the outer optional: whether it did).
    std::optional<std::optional<std::int64_t>> recordBeforeDowngrade;
    int discarded = 0; // folders renamed into the staging folder so far
};

ServiceUpdater::ServiceUpdater(Parts parts) : parts_(std::move(parts))
{
    // Parts may bring a lock to share with other operations; without one the updater makes its
    // own, since update() uses the pointer unchecked.
    if (!parts_.operationLock) parts_.operationLock = std::make_shared<AsyncLock>();
}

// Announces a step before its work starts. Some calls come from inside blocking work on the pool,
// so the observer must not count on the caller's thread, and an exception it throws acts as a
// failure of that step.
void ServiceUpdater::step(std::string_view name) const
{
    if (parts_.stepObserver) parts_.stepObserver(name);
}

// Frees a folder's name by renaming the folder into staging and deleting it there. A deletion that
// stops halfway therefore never leaves a partial bundle under the original name. A failed rename
// throws, since the name is then still taken; a failed deletion does not matter. Successive calls
// use "discarded-0", "discarded-1" and so on, so the names cannot clash within one update.
void ServiceUpdater::discard(Road& road, const fs::path& folder, std::string_view stepName) const
{
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link also counts as present and gets
    // moved away. An entry whose status cannot be read counts as absent.
    if (!fs::exists(fs::symlink_status(folder, error))) return;
    const fs::path trash = road.staging / ("discarded-" + std::to_string(road.discarded++));
    step(std::string(stepName) + ".rename");
    fs::rename(folder, trash);
    step(std::string(stepName) + ".delete");
    try {
        removeTree(trash);
    } catch (const std::exception&) {
        // Left in the staging folder, which goes with the update.
    }
}

Awaitable<JSONValue> ServiceUpdater::update(std::string url, std::string sha256, std::optional<std::string> expectedId,
                                            bool allowDowngrade) const
{
    // The guard lives until doUpdate has finished, so the removal of the staging folder is also
    // under the lock.
    const AsyncLock::Guard held = co_await parts_.operationLock->lock();
    co_return co_await doUpdate(std::move(url), std::move(sha256), std::move(expectedId), allowDowngrade);
}

Awaitable<JSONValue> ServiceUpdater::doUpdate(std::string url, std::string sha256,
                                              std::optional<std::string> expectedId, bool allowDowngrade) const
{
    // Kept in this frame rather than in runRoad, so that the staging path is still known after
    // runRoad throws.
    Road road;
    road.staging = parts_.rootURL / "staging" / ("update-" + uuidString());
    std::exception_ptr failure;
    std::optional<JSONValue> reply;
    try {
        reply = co_await runRoad(road, std::move(url), std::move(sha256), std::move(expectedId), allowDowngrade);
    } catch (...) {
        // The exception is stored because C++ allows no co_await inside a handler, and the removal
        // below needs one.
        failure = std::current_exception();
    }
    // Every way out removes the staging folder, also after a cancellation.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    // Errors of the removal are swallowed so that they cannot hide the reply or the stored
    // failure.
    auto removal = [staging = road.staging] {
        try {
            if (fs::exists(fs::symlink_status(staging))) removeTree(staging);
        } catch (const std::exception&) {
        }
    };
    co_await runBlocking(std::move(removal));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*reply);
}

// Up to the "stop" step the old bundle stays in place and is not stopped here, so a failed check
// has nothing to undo. Only the migration hook needs its own restore before then. From the swap
// on, the old version exists only as the parked folder.
Awaitable<JSONValue> ServiceUpdater::runRoad(Road& road, std::string url, std::string sha256,
                                             std::optional<std::string> expectedId, bool allowDowngrade) const
{
    const std::shared_ptr<Supervisor>& supervisor = parts_.supervisor;
    step("stage");
    std::string suffix = ".mirvaloservice";
    fs::path staging = road.staging;
    const fs::path staged = co_await parts_.stage(std::move(url), std::move(sha256), std::move(staging), std::move(suffix));

    std::shared_ptr<const BundleVerifier> verifier = parts_.verifier;
    // With vendor trust the verifier is made anew for each update, because allowDowngrade belongs
    // to this request alone.
    if (parts_.vendorTrust) verifier = std::make_shared<UpdateGateVerifier>(parts_.vendorTrust, allowDowngrade);
    auto load = [staged, verifier] { return ServiceRegistry::loadBundle(staged, *verifier); };
    ServiceRegistry::LoadResult loaded = co_await runBlocking(std::move(load));
    if (auto* error = std::get_if<ServiceRegistry::LoadError>(&loaded)) throw UpdateError::rejected(error->description());
    road.fresh = std::get<RegisteredService>(std::move(loaded));
    const std::string id = road.fresh.manifest.id;
    // The id comes from the verified manifest, not from the request. expectedId only guards
    // against an artifact of another service; without it, the artifact alone decides which service
    // is updated.
    if (expectedId && *expectedId != id) throw UpdateError::sameArtifactRequired(*expectedId, id);

    std::optional<RegisteredService> old = co_await supervisor->registeredService(id);
    if (!old) throw UpdateError::notInstalled(id);
    road.old = std::move(*old);
    const std::string from = road.old.manifest.version;
    const std::string to = road.fresh.manifest.version;

    // The graph without this id's old manifest, with the new one.
    std::vector<DependencyGraph::Service> services;
    // The old manifest is left out so that the id appears once in the graph. Other services'
    // dependencies are thus checked against the new version: when b goes from 1.4.0 to 2.0.0, the
    // graph holds only b 2.0.0 beside its dependents.
    for (const ServiceManifest& manifest : co_await supervisor->registeredManifests()) {
        if (manifest.id != id) services.push_back({manifest.id, manifest.version, manifest.dependencies});
    }
    services.push_back({id, to, road.fresh.manifest.dependencies});
    const DependencyGraph graph(services);
    if (const auto findings = graph.validateDependencies(); !findings.empty()) {
        throw UpdateError::dependencyProblem(findings.front().description());
    }
    // Only a cycle matters here; the order itself is not needed to update one service. Both checks
    // run before anything is stopped or moved.
    if (const auto order = graph.startupOrder(); const auto* cycle = std::get_if<DependencyGraph::GraphError>(&order)) {
        throw UpdateError::dependencyProblem(cycle->description());
    }

    // Taken before the hook runs, so that it holds the config and state from before the migration,
    // for a failed hook as well as for a later rollback.
    step("snapshot");
    road.snapshot = road.staging / "snapshot";
    auto takeSnapshot = [root = parts_.rootURL, id, snapshot = road.snapshot] {
        snapshotConfigAndState(root, id, snapshot);
    };
    co_await runBlocking(std::move(takeSnapshot));

    // An old version that does not parse as SemVer matches no migration, and the update goes on
    // without a hook.
    if (const std::optional<SemVer> oldVersion = SemVer::parse(from)) {
        for (const ConfigMigration& migration : road.fresh.manifest.migrations) {
            const std::optional<VersionConstraint> constraint = VersionConstraint::parse(migration.from);
            // A constraint that does not parse is passed over like one that does not match. The
            // first match ends the loop: if two entries both accept 1.2.0, only the earlier one in
            // the manifest counts.
            if (!constraint || !constraint->isSatisfiedBy(*oldVersion)) continue;
            step("hook");
            try {
                fs::path root = parts_.rootURL;
                // The hook runs the new version's executable from the staging folder, as the
                // bundle is not placed yet.
                fs::path executable = road.fresh.executableURL;
                std::string hookId = id;
                std::string hookFrom = from;
                std::optional<fs::path> record = road.staging / hookRecordName;
                co_await runMigrationHook(std::move(root), std::move(executable), std::move(hookId),
                    std::move(hookFrom), parts_.hookTimeLimit, std::move(record));
            } catch (const UpdateError&) {
                // The hook may have changed config or state before failing, so the snapshot goes
                // back first. An UpdateError then keeps its kind, while other exceptions are
                // wrapped as migrationFailed.
                restoreConfigAndState(parts_.rootURL, id, road.snapshot);
                throw;
            } catch (const std::exception& error) {
                restoreConfigAndState(parts_.rootURL, id, road.snapshot);
                throw UpdateError::migrationFailed(textOf(error));
            }
            break;
        }
    }

    step("stop");
    co_await supervisor->stopService(id);

    // The new bundle takes over the old folder's name, whatever the artifact calls it: with the
    // old one in "services/x.mirvaloservice" and a staged "x-2.mirvaloservice", the old goes to
    // "previous/x.mirvaloservice" and the new to "services/x.mirvaloservice".
    const std::string folderName = road.old.bundleURL.filename().string();
    road.parked = parts_.rootURL / "previous" / folderName;
    road.destination = parts_.rootURL / "services" / folderName;
    auto swap = [this, &road, staged] {
        fs::create_directories(parts_.rootURL / "previous");
        // A folder cannot be renamed onto one that has contents, so the bundle parked by an
        // earlier update must go first.
        discard(road, road.parked, "park.clear");
        // Must come before the renames: it reads the seal from the staged path, and the record has
        // to be lowered before the lower bundle stands in "services".
        lowerRecordForDowngrade(road);
        step("park");
        fs::rename(road.old.bundleURL, road.parked);
        // Usually finds nothing, because parking has just emptied this place. It matters when the
        // old bundle was registered from another folder and something else holds the name.
        discard(road, road.destination, "place.clear");
        step("place");
        fs::rename(staged, road.destination);
    };
    co_await runBlocking(std::move(swap));

    // The loaded path points into staging, where the bundle no longer is. It is rebuilt under the
    // destination, and stays empty when the manifest lists no executable for this platform.
    road.fresh.executableURL.clear();
    if (const auto found = road.fresh.manifest.executables.find(HostPlatform::executableKey);
        found != road.fresh.manifest.executables.end()) {
        road.fresh.executableURL = road.destination / found->second;
    }
    road.fresh.bundleURL = road.destination;
    step("start");
    co_await registerAndStart(road.fresh);

    step("grace");
    StatusReader status = [supervisor] { return supervisor->status(); };
    std::string watched = id;
    // No value means that the new version came through the grace window; a value is the reason for
    // the rollback.
    const std::optional<std::string> reason = co_await graceOutcome(std::move(status), std::move(watched));
    if (reason) {
        std::string why = *reason;
        // If the rollback itself throws, neither the event nor the rolledBack error below follows,
        // so "update.rolledback" is published only for a completed one.
        co_await rollback(road, std::move(why));
        std::string event = "update.rolledback";
        JSONValue payload(JSONValue::Object{{"id", JSONValue(id)}, {"from", JSONValue(from)}, {"to", JSONValue(to)},
            {"reason", JSONValue(*reason)}});
        co_await parts_.publish(std::move(event), std::move(payload));
        throw UpdateError::rolledBack(id, from, to, *reason);
    }

    step("commit");
    // The vendor record is committed only after the grace window, so a version that was rolled
    // back never raises it. The seal is read from the destination, since the staged path is gone.
    if (parts_.vendorTrust) {
        auto read = [destination = road.destination] { return readSeal(destination); };
        const std::optional<HashManifest> seal = co_await runBlocking(std::move(read));
        if (seal) parts_.vendorTrust->commitInstalled(id, seal->monotonicVersion);
    }
    std::string event = "update.applied";
    JSONValue payload(JSONValue::Object{{"id", JSONValue(id)}, {"from", JSONValue(from)}, {"to", JSONValue(to)}});
    co_await parts_.publish(std::move(event), std::move(payload));
    parts_.logger.notice("update aplicado", {{"id", id}, {"from", from}, {"to", to}});
    co_return JSONValue(JSONValue::Object{{"updated", JSONValue(id)}, {"from", JSONValue(from)}, {"to", JSONValue(to)}});
}

// Does not look at allowDowngrade itself: a lower seal gets this far only if the verifier accepted
// the bundle when it was loaded.
void ServiceUpdater::lowerRecordForDowngrade(Road& road) const
{
    if (!parts_.vendorTrust) return;
    const std::string& id = road.fresh.manifest.id;
    const std::optional<HashManifest> seal = readSeal(road.fresh.bundleURL);
    const std::optional<std::int64_t> recorded = parts_.vendorTrust->snapshot(id).installedMonotonic;
    // With 7 recorded, a seal of 7 or 9 changes nothing here; a seal of 5 lowers the record to 5
    // and keeps 7 for a rollback. A service without a record, or a bundle without a readable seal,
    // is left alone.
    if (!seal || !recorded || seal->monotonicVersion >= *recorded) return;
    // An approved downgrade: as recorded, the next start would refuse the lower bundle while "services" holds it,
    // so neither version would run.
    step("record.lower");
    parts_.vendorTrust->setInstalledForApprovedDowngrade(id, seal->monotonicVersion);
    // Set only once the record has really been lowered, so that rollback restores nothing that was
    // not changed.
    road.recordBeforeDowngrade = recorded;
    parts_.logger.warning("downgrade aprobado: versión registrada rebajada",
        {{"id", id}, {"from", std::to_string(*recorded)}, {"to", std::to_string(seal->monotonicVersion)}});
}

// Makes the given version the registered one everywhere, then starts it. The schema and tools come
// first so that they match the version by the time its process runs.
Awaitable<void> ServiceUpdater::registerAndStart(const RegisteredService& service) const
{
    const std::string id = service.manifest.id;
    std::optional<SchemaNode> schema = service.manifest.configSchema;
    co_await parts_.configManager->registerSubject(id, std::move(schema));
    // The owner's tools are removed before the manifest's are added, or tools that only the other
    // version declares would stay registered.
    co_await parts_.broker->removeOwner(id);
    ServiceManifest manifest = service.manifest;
    co_await parts_.broker->registerFromManifest(std::move(manifest));
    // Another caller may have started the old version since the stop (ctl.start, a configuration restart): stop
    // it again, so that no untracked old process stays beside the new one.
    co_await parts_.supervisor->stopService(id);
    RegisteredService replacement = service;
    // Replaced before the start, so that the supervisor starts the service from the paths of this
    // version.
    co_await parts_.supervisor->replaceService(std::move(replacement));
    co_await parts_.supervisor->startService(id);
}

// Undoes the swap in reverse: stop, clear the place, move the parked bundle back, restore the
// record and then the config and state, start. Only a failed move back ends it with
// rollbackAlsoFailed.
Awaitable<void> ServiceUpdater::rollback(Road& road, std::string reason) const
{
    const std::string id = road.old.manifest.id;
    step("rollback.stop");
    co_await parts_.supervisor->stopService(id);
    std::optional<std::string> failure;
    auto moveBack = [this, &road, &failure, id] {
        try {
            discard(road, road.destination, "rollback.clear");
            // Needed only when the old bundle lived outside the destination; otherwise the call
            // above has already cleared the same folder.
            if (road.old.bundleURL != road.destination) discard(road, road.old.bundleURL, "rollback.clear-old");
        } catch (const std::exception&) {
            // A folder that cannot be moved aside makes the move back fail below.
        }
        try {
            step("rollback.restore");
            fs::rename(road.parked, road.old.bundleURL);
        } catch (const std::exception& error) {
            // Carried out of the pool work as text. The early return skips the record and the
            // snapshot, as there is no old bundle in place for them to fit.
            failure = textOf(error);
            return;
        }
        // Puts back the value from before the downgrade, such as 7 after it was lowered to 5. A
        // failure here is only logged, because the old bundle is already in place and can still be
        // started.
        if (road.recordBeforeDowngrade) {
            try {
                parts_.vendorTrust->setInstalledForApprovedDowngrade(id, *road.recordBeforeDowngrade);
            } catch (const std::exception& error) {
                parts_.logger.error("no se pudo reponer la versión registrada tras el rollback: " + textOf(error),
                    {{"id", id}});
            }
        }
        step("rollback.config");
        // Comes before the start below, so that the old version reads its own config and state and
        // not the migrated ones.
        restoreConfigAndState(parts_.rootURL, id, road.snapshot);
    };
    co_await runBlocking(std::move(moveBack));
    if (failure) {
        parts_.logger.critical("rollback de " + id + " falló: " + *failure);
        throw UpdateError::rollbackAlsoFailed(id, *failure);
    }
    step("rollback.start");
    co_await registerAndStart(road.old);
    parts_.logger.warning("rollback aplicado", {{"id", id}, {"to", road.old.manifest.version}});
}

} // namespace mirvalo
