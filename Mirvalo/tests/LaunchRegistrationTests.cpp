// The registration of the agent's and the daemon's jobs over the launch layer's file-based fake:
// which status calls for a registration, what is logged, and the probe's report.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Mirvalo/LaunchRegistration.h"
#include "MirvaloPlatform/FakeLaunchManager.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;

namespace {

// The launch layer is driven here through files in one temporary folder: a test writes a status or
// an error before the call under test, then reads back calls.log and the lines the logger gave
// out.
struct Fake {
    TemporaryFolder folder;
    // Built from folder, so folder has to stay declared above it: members are initialised in
    // declaration order.
    FakeLaunchManager launch{folder.path(), std::nullopt};
    std::vector<std::string> lines;
    Logger logger{"net.kelvandor.mirvalo.app", "launchd"};

    Fake()
    {
        // The sink keeps a pointer to this object, so a Fake must stay where it was built. The
        // view is copied into a string, because it need not outlive the call.
        logger.setSink([this](std::string_view line) { lines.emplace_back(line); });
    }
    void write(const std::string& name, const std::string& content) { testsupport::writeFile(folder / name, content); }
    // The cases without a registration compare this with an empty string.
    std::string calls() const { return readIfPresent(folder / "calls.log"); }
    std::string log() const
    {
        // Each line gets a newline, so one message "x" reads as "x\n" and a silent run gives
        // exactly "".
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
    }
};

struct RegistrationCase {
    // Also ends the name of the generated test, so it must be unique and hold just letters, digits
    // or underscores.
    const char* name;
    bool daemon;
    std::string initialStatus;  // empty: no status file
    std::string registerError;  // empty: the registration succeeds
    // The value returned after the call, not the one it started from: agentNotRegistered has no
    // status file and ends at 1, while agentNotFoundFails starts at 3, fails to register and stays
    // at 3.
    int expectedStatus;
    bool registers;
    std::string logged;         // a text the log holds; empty: nothing logged

    // GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
    // instead of the struct's bytes.
    friend void PrintTo(const RegistrationCase& c, std::ostream* out) { *out << c.name; }
};

class Registration : public ::testing::TestWithParam<RegistrationCase> {};

TEST_P(Registration, RegistersOnlyWhenNeededAndLogsTheOutcome)
{
    const RegistrationCase& c = GetParam();
    Fake fake;
    const LaunchJob job = c.daemon ? DaemonServiceManager::job() : AgentServiceManager::job();
    // Both files have to be in place before registerIfNeeded runs. Their names come from the job's
    // own plist name, so the agent's and the daemon's cases share this code.
    if (!c.initialStatus.empty()) fake.write(job.plistName() + ".status", c.initialStatus);
    if (!c.registerError.empty()) fake.write(job.plistName() + ".register-error", c.registerError);
    const int status = c.daemon ? DaemonServiceManager::registerIfNeeded(fake.launch, fake.logger)
                                : AgentServiceManager::registerIfNeeded(fake.launch, fake.logger);
    EXPECT_EQ(status, c.expectedStatus);
    // The whole log is compared, so a second registration, or one of the other job, fails too.
    EXPECT_EQ(fake.calls(), c.registers ? "register " + job.plistName() + "\n" : "");
    if (c.logged.empty()) {
        EXPECT_EQ(fake.log(), "");
    } else {
        // A search and not an equality, since the line may hold more than the text; the count
        // below then rules out a second message.
        EXPECT_NE(fake.log().find(c.logged), std::string::npos) << fake.log();
        EXPECT_EQ(fake.lines.size(), 1U) << fake.log();
    }
}

// Status 1 is left alone in silence and 2 is left alone but logged as waiting for approval. A
// missing file and the values 0, 3 and 7 all lead to a registration, whose success gives 1 and
// whose failure keeps the earlier status.
INSTANTIATE_TEST_SUITE_P(Jobs, Registration,
    ::testing::Values(
        RegistrationCase{"agentNotRegistered", false, "", "", 1, true, "agentd registrado en launchd"},
        RegistrationCase{"agentEnabled", false, "1", "", 1, false, ""},
        RegistrationCase{"agentWaiting", false, "2", "", 2, false, "login item pendiente de aprobación del usuario"},
        RegistrationCase{"agentNotFoundFails", false, "3", "unidad ilegible", 3, true,
            "registro del agentd falló: unidad ilegible"},
        RegistrationCase{"agentOtherStatus", false, "7", "", 1, true, "agentd registrado en launchd"},
        RegistrationCase{"daemonNotRegistered", true, "0", "", 1, true, "mirvalod registrado en launchd"},
        RegistrationCase{"daemonEnabled", true, "1", "", 1, false, ""},
        RegistrationCase{"daemonWaiting", true, "2", "", 2, false, "daemon pendiente de aprobación admin"},
        RegistrationCase{"daemonFails", true, "", "sin permiso", 0, true, "registro del mirvalod falló: sin permiso"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonProbe, ReportsFiveLinesAndRegistersWhateverTheStatus)
{
    struct Case {
        std::string initialStatus;
        std::string registerError;
        // The end of the report, from the third line to the fifth, with no newline after the last.
        // The first two lines are the same in all cases.
        std::string lines345;
    };
    const std::vector<Case> cases = {
        {"1", "", "status inicial: enabled\nregister(): OK\nstatus final: enabled"},
        {"", "", "status inicial: notRegistered\nregister(): OK\nstatus final: enabled"},
        {"3", "programa ausente", "status inicial: notFound\nregister(): ERROR programa ausente\nstatus final: notFound"},
        {"9", "", "status inicial: otro(9)\nregister(): OK\nstatus final: enabled"},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that no status or call log carries over to the next.
        Fake fake;
        // The plist name is written out here instead of being taken from job(), so this test also
        // pins the name itself.
        if (!c.initialStatus.empty()) fake.write("net.kelvandor.mirvalo.daemon.plist.status", c.initialStatus);
        if (!c.registerError.empty()) fake.write("net.kelvandor.mirvalo.daemon.plist.register-error", c.registerError);
        EXPECT_EQ(DaemonServiceManager::probe(fake.launch, "/opt/Mirvalo.app"),
            "daemon plist: net.kelvandor.mirvalo.daemon.plist\nbundle: /opt/Mirvalo.app\n" + c.lines345);
        // Holds for status 1 as well, where registerIfNeeded would have registered nothing.
        EXPECT_EQ(fake.calls(), "register net.kelvandor.mirvalo.daemon.plist\n");
    }
    // Status 2 is in none of the cases above. A value without a name is shown with its number, the
    // negative ones included.
    EXPECT_EQ(DaemonServiceManager::describe(2), "requiresApproval");
    EXPECT_EQ(DaemonServiceManager::describe(-4), "otro(-4)");
}

} // namespace
