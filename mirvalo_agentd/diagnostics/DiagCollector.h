#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "MirvaloBus/BusServer.h"
#include "MirvaloProtocol/JSONValue.h"
#include "MirvaloRuntime/OneShot.h"
#include "MirvaloRuntime/SerialObject.h"
#include "mirvalo_agentd/diagnostics/Archiver.h"

namespace mirvalo {

class CCLinkStore;
class ConfigManager;
class LogBuffer;
class Supervisor;

// The diagnostics bundle: one archive with what is needed to look at a misbehaving installation.
//
// A collection at time T (whole seconds since 1970) builds the folder "run/diag-T" under the root, mode 0700:
//   "status.json"          {"platformVersion", "collectedAt", "services" (a status row per service, by id),
//                          "ccLink" (the control-centre link's report, when there is a link)}
//   "config/<id>.json"     every service's effective configuration, then the platform's, sanitised; a subject
//                          that cannot be read has no file
//   "logs/<id>.log"        every service's last 200 stored lines, oldest first, joined by line feeds
//   "events-pending.json"  up to 500 events of the outbox, oldest first; none when the outbox cannot be read
//   "crash-reports/"       the regular files of "run/crash-reports", when that folder exists
// zips it into "run/diag-T.zip", mode 0600, and removes the folder, whether or not the archive was made. The
// JSON files are indented, keys sorted, each written by one plain write; the logs are written atomically.
//
// Collections run one at a time, in the order asked: two in the same second share the folder's and the
// archive's names, and the later one replaces the earlier one's archive whole. A folder of that name left by
// an interrupted collection is removed first, so nothing stale enters the archive.
class DiagCollector : public SerialObject {
public:
    // The control-centre link's status report.
    using LinkReport = std::function<Awaitable<JSONValue>()>;

    struct Sources {
        std::filesystem::path root;
        std::shared_ptr<Supervisor> supervisor;
        std::shared_ptr<ConfigManager> configManager;
        std::shared_ptr<LogBuffer> logBuffer;
        std::shared_ptr<CCLinkStore> store;
        LinkReport linkReport{}; // empty: no link, no "ccLink"
        Archiver::Programs programs{};
    };

    static constexpr std::int64_t logLines = 200;
    static constexpr std::int64_t pendingEvents = 500;

    DiagCollector(const Executor& executor, Sources sources);

    // Builds the bundle and gives the archive's path, or throws the first failure that stopped it (SystemError,
    // ArchiveError, EncodingError, or the failure of the supervisor or the log buffer).
    Awaitable<std::filesystem::path> collect();

    // Blanks secret-looking strings: a string becomes "«redactado»" when `keyHint`, lower-cased, contains
    // "token", "secret", "password", "credential", "apikey", "api_key", "passphrase", "passwd", "private_key",
    // "privatekey", "api-key" or "authorization" and the string does not begin with "keychain:". An array's
    // elements take the array's key hint; an object's members their own keys. Numbers, booleans and null stay.
    static JSONValue sanitize(const JSONValue& value, std::string_view keyHint);

    // Registers "ctl.diag.collect" for local programs only: no params (any are ignored), answered
    // {"path": the archive's path}, or -32603 "diag falló: " and the failure's text.
    static void registerMethod(BusServer& bus, std::weak_ptr<DiagCollector> collector);

private:
    Awaitable<std::filesystem::path> doCollect();
    Awaitable<std::filesystem::path> build();
    static Awaitable<void> passTurnOn(OneShot<> previous, OneShot<> mine);

    const Sources sources_;
    std::optional<OneShot<>> lastDone_; // set when the collection asked last has ended; strand-confined
};

} // namespace mirvalo
