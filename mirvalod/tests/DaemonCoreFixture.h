#pragma once

// A daemon core on a real audit database in a temporary folder, with the daemon's "daemon.info"
// and stand-ins of the other operations under their real names and argument schemas, and a
// way to send it the wire's bytes as a caller would.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloRuntime/Logger.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "mirvalod/DaemonCore.h"
#include "mirvalod/DaemonOpSchemas.h"
#include "mirvalod/GrantsStore.h"
#include "mirvalod/InfoOp.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

// An operation whose name, schema, grant flag and run the test chooses.
class TestOp final : public DaemonOp {
public:
    using Body = std::function<Awaitable<JSONValue>(JSONValue::Object, DaemonOpContext)>;

    TestOp(std::string name, SchemaNode schema, bool requiresGrant, Body body)
        : DaemonOp(std::move(name), std::move(schema), requiresGrant), body_(std::move(body))
    {
    }

    Awaitable<JSONValue> execute(JSONValue::Object args, DaemonOpContext context) const override
    {
        return body_(std::move(args), std::move(context));
    }

private:
    Body body_;
};

// Answers {"ran": <its name>, "args": <its arguments>}.
inline std::shared_ptr<const DaemonOp> echoOp(std::string name, SchemaNode schema = {}, bool requiresGrant = false)
{
    std::string ran = name;
    return std::make_shared<TestOp>(std::move(name), std::move(schema), requiresGrant,
        [ran](JSONValue::Object args, DaemonOpContext) -> Awaitable<JSONValue> {
            JSONValue::Object result;
            result.emplace("ran", ran);
            result.emplace("args", std::move(args));
            co_return result;
        });
}

// Fails the way `fail` does.
inline std::shared_ptr<const DaemonOp> failingOp(std::string name, std::function<void()> fail)
{
    return std::make_shared<TestOp>(std::move(name), SchemaNode{}, false,
        [fail](JSONValue::Object, DaemonOpContext) -> Awaitable<JSONValue> {
            fail();
            co_return JSONValue();
        });
}

class DaemonCoreFixture : public LoopFixture {
public:
    static DaemonCore::Ops daemonOps()
    {
        return {std::make_shared<InfoOp>(), echoOp("daemon.grants.sync", DaemonOpSchemas::grantsSync()),
                echoOp("fs.readProtectedPath", DaemonOpSchemas::readProtectedPath(), true),
                echoOp("platform.applyUpdate", DaemonOpSchemas::applyUpdate()),
                echoOp("platform.uninstallMachine", DaemonOpSchemas::uninstallMachine())};
    }

    TemporaryFolder folder;
    std::vector<std::string> logged;
    std::shared_ptr<SQLiteDatabase> db = std::make_shared<SQLiteDatabase>(folder.file("audit.db"));
    std::shared_ptr<AuditStore> audit = std::make_shared<AuditStore>(db, AuditStore::Clock{}, logger());
    std::shared_ptr<GrantsStore> grants = std::make_shared<GrantsStore>(folder / "grants.json");

    Logger logger()
    {
        Logger logger("net.kelvandor.mirvalo.daemon", "DaemonCore");
        logger.setSink([this](std::string_view line) { logged.emplace_back(line); });
        return logger;
    }

    DaemonCore makeCore(DaemonCore::Ops ops) { return DaemonCore(std::move(ops), audit, grants); }

    // The answer's bytes to `bytes` sent by a caller the gate judged `peer`.
    std::string send(const DaemonCore& core, std::string bytes,
                     DaemonPeerVerdict peer = DaemonPeerVerdict::unverified("r"))
    {
        return run(core.handleEncoded(std::move(bytes), std::move(peer)));
    }

    // The same, the answer decoded.
    JSONValue answer(const DaemonCore& core, std::string bytes,
                     DaemonPeerVerdict peer = DaemonPeerVerdict::unverified("r"))
    {
        return MirvaloJSON::decode(send(core, std::move(bytes), std::move(peer)));
    }

    std::vector<AuditStore::Entry> rows() { return audit->recent(-1); }
};

// The answer {"ok": false, "error": {"code", "message"}}.
inline JSONValue failure(std::string code, std::string message)
{
    JSONValue::Object error;
    error.emplace("code", std::move(code));
    error.emplace("message", std::move(message));
    JSONValue::Object answer;
    answer.emplace("ok", false);
    answer.emplace("error", std::move(error));
    return answer;
}

} // namespace mirvalo::testsupport
