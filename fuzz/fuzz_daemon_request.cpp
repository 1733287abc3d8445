// The daemon's request road over the wire's bytes, as a local caller of any standing sends them:
// every input is answered (a decodable response, or empty bytes when the answer cannot be
// encoded), nothing escapes, and the audit chain stays intact. The first byte picks the caller
// gate's verdict; the rest is the request.

#include <memory>
#include <string>

#include "MirvaloRuntime/EventLoop.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "MirvaloXPC/DaemonResponse.h"
#include "fuzz/FuzzSupport.h"
#include "mirvalod/DaemonCore.h"
#include "mirvalod/DaemonOpSchemas.h"
#include "mirvalod/FsReadProtectedPathOp.h"
#include "mirvalod/GrantsStore.h"
#include "mirvalod/GrantsSyncOp.h"
#include "mirvalod/InfoOp.h"

using namespace mirvalo;

namespace {

// Stands in for an operation of the catalogue that acts on the machine's installation, under its
// real name and schema: answers its arguments.
class EchoOp final : public DaemonOp {
public:
    EchoOp(std::string name, SchemaNode schema, bool requiresGrant)
        : DaemonOp(std::move(name), std::move(schema), requiresGrant)
    {
    }
    Awaitable<JSONValue> execute(JSONValue::Object args, DaemonOpContext) const override { co_return args; }
};

struct Fixture {
    EventLoop loop{1};
    std::shared_ptr<AuditStore> audit;
    std::unique_ptr<DaemonCore> core;
};

Fixture& fixture()
{
    static Fixture* made = [] {
        auto* setup = new Fixture;
        const auto& folder = fuzz::scratchFolder();
        fuzz::writeFile(folder / "grants.json", R"({"grants":{"org.demo.clock":["fs.readProtectedPath"]}})");
        Logger logger("net.kelvandor.mirvalo.daemon", "DaemonCore");
        logger.setSink([](std::string_view) {});
        setup->audit = std::make_shared<AuditStore>(std::make_shared<SQLiteDatabase>(folder / "audit.db"),
                                                    AuditStore::Clock{}, logger);
        auto grants = std::make_shared<GrantsStore>(folder / "grants.json");
        DaemonCore::Ops ops{
            std::make_shared<InfoOp>(), std::make_shared<GrantsSyncOp>(grants),
            std::make_shared<FsReadProtectedPathOp>(),
            std::make_shared<EchoOp>("platform.applyUpdate", DaemonOpSchemas::applyUpdate(), false),
            std::make_shared<EchoOp>("platform.uninstallMachine", DaemonOpSchemas::uninstallMachine(), false)};
        setup->core = std::make_unique<DaemonCore>(std::move(ops), setup->audit, std::move(grants));
        return setup;
    }();
    return *made;
}

DaemonPeerVerdict verdictFor(std::uint8_t pick)
{
    switch (pick % 3) {
    case 0: return DaemonPeerVerdict::trusted("TEAM123456");
    case 1: return DaemonPeerVerdict::unverified("fuzz");
    default: return DaemonPeerVerdict::rejected("fuzz");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    Fixture& setup = fixture();
    std::string request(fuzz::asText(data + 1, size - 1));
    const std::string answer = setup.loop.runToCompletion(setup.core->handleEncoded(std::move(request), verdictFor(data[0])));
    if (!answer.empty()) {
        const std::optional<boost::json::value> tree = fuzz::parseTree(answer);
        fuzz::check(tree.has_value(), "la respuesta del daemon no es JSON", answer);
        fuzz::check(fuzz::decodeRecord<DaemonResponse>(*tree).has_value(), "la respuesta del daemon no se lee", answer);
    }
    static unsigned requests = 0;
    if (++requests % 256 == 0) fuzz::check(setup.audit->verifyChain(), "la cadena de auditoría se rompió");
    return 0;
}
