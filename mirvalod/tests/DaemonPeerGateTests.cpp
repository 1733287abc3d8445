// The gate's verdict on the two records it rests on, the message's credentials and the process
// that opened the connection; the end-to-end cases with signed callers are in
// DaemonXPCServerTests.cpp.

#include <unistd.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloPlatform/XPCMessage.h"
#include "MirvaloVendor/Ed25519Algorithm.h"
#include "mirvalod/DaemonPeerGate.h"
#include "tests/support/CodeSignTestSupport.h"
#include "tests/support/ProcessTestSupport.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;

namespace mirvalo {

// Verdicts print as their audit labels in test failures.
inline void PrintTo(const DaemonPeerVerdict& verdict, std::ostream* out)
{
    *out << verdict.label();
}

} // namespace mirvalo

namespace {

constexpr uid_t daemonUid = 4242;
const std::string notFromOpener = "el mensaje xpc no viene del proceso que abrió la conexión";

// No check reaches the trust file here: the sender's steps fail before it.
const CodeSigning signing("/nonexistent/anchors.json", std::make_shared<Ed25519Algorithm>());

DaemonPeerGate gate(std::optional<std::vector<std::string>> teamIds)
{
    return DaemonPeerGate(std::move(teamIds), signing, daemonUid);
}

XPCCredentials process(std::optional<pid_t> pid, uid_t uid = daemonUid)
{
    return XPCCredentials(pid, uid, uid);
}

TEST(DaemonPeerGate, AMessageNotFromTheProcessThatOpenedItsConnectionIsRejectedInBothModes)
{
    const pid_t self = ::getpid();
    const struct {
        const char* what;
        XPCCredentials sender;
        std::optional<XPCCredentials> opener;
    } cases[] = {
        {"another pid", process(self + 1), process(self)},
        {"sender outside our pid namespace", process(std::nullopt), process(self)},
        {"opener outside our pid namespace", process(self), process(std::nullopt)},
        {"opener unknown", process(self), std::nullopt},
    };
    using TeamIds = std::optional<std::vector<std::string>>;
    for (const TeamIds& mode : {TeamIds(), TeamIds({"TEAMA"})})
        for (const auto& [what, sender, opener] : cases)
            EXPECT_EQ(gate(mode).verdict(sender, opener), DaemonPeerVerdict::rejected(notFromOpener)) << what;
}

TEST(DaemonPeerGate, UnprovisionedTheDaemonsUidIsTheOnlyIdentity)
{
    const pid_t self = ::getpid();
    EXPECT_EQ(gate(std::nullopt).verdict(process(self), process(self)),
              DaemonPeerVerdict::unverified("gate SO sin provisionar (sin vendor/teams.json)"));
    for (const uid_t other : {uid_t(0), uid_t(65534), daemonUid + 1}) {
        EXPECT_EQ(gate(std::nullopt).verdict(process(self, other), process(self, other)),
                  DaemonPeerVerdict::rejected("gate SO sin provisionar (sin vendor/teams.json): uid " +
                                              std::to_string(other) + " no autorizado"));
    }
}

// Provisioned, a sender that cannot be found is rejected with the status of the step that
// failed, never let through as unverified, whatever its uid.
TEST(DaemonPeerGate, ASenderWhoseCodeCannotBeFoundIsRejectedWithTheStepsStatus)
{
    const pid_t neverLived = 0x3ffffff0;
    EXPECT_EQ(gate(std::vector<std::string>{"TEAMA"}).verdict(process(neverLived), process(neverLived)),
              DaemonPeerVerdict::rejected("sin identidad de código en el mensaje xpc (-68008)"));

    ChildProcess ended(sleepProgram, {"sleep", "600"});
    ended.killLeavingZombie();
    EXPECT_EQ(gate(std::vector<std::string>{}).verdict(process(ended.pid()), process(ended.pid())),
              DaemonPeerVerdict::rejected("sin static code del cliente xpc (-68008)"));
}

} // namespace
