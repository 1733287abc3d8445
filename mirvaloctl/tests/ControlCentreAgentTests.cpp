// The enrolment and diagnostics commands against the real agent in development mode on a temporary root, with the
// test control centre over TLS.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include "mirvaloctl/Output.h"
#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/integration/RunningProgram.h"
#include "tests/integration/TestControlCentre.h"

using namespace mirvalo;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::json;
using testsupport::readIfPresent;
using testsupport::TemporaryFolder;
using testsupport::TestControlCentre;
namespace fs = std::filesystem;

namespace {

// Runs the built tool against a real agent process, which in turn talks to a test control centre
// over TLS. The fixture brings up the control centre, the folders and the agent in that order, and
// waits for the agent's startup line before a test may call ctl(). A test then looks at both ends:
// what the tool printed and returned, and what the control centre received or recorded. Enrolment
// and flows live in the agent and the control centre, so later commands of the same test build on
// earlier ones, and the order of steps within a test matters.
constexpr const char* enrolled = "enrolado: device=";

// googletest builds a new fixture for each test, so each starts with an agent that has not
// enrolled and an empty root.
class ControlCentreWithAgent : public ::testing::Test {
protected:
    ControlCentreWithAgent()
    {
        // SSL_CERT_FILE makes the agent accept the test control centre's certificate; without it
        // the TLS handshake would fail. HOME points into the temporary folder to keep the user's
        // own home out of the test.
        agent = std::make_unique<testsupport::RunningProgram>(MIRVALO_AGENTD,
            std::vector<std::string>{"--dev", "--root", root.string()},
            Environment{
                {"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"SSL_CERT_FILE", cc.caFile().string()}},
            home.path());
        // A tool started before this line appears could find no socket to connect to. EXPECT is
        // used because googletest's fatal assertions cannot be used in a constructor.
        EXPECT_TRUE(agent->waitForError("[mirvalo_agentd] plataforma arriba")) << agent->errors();
    }

    // Every test thus also checks that the agent ends with status 0 on SIGTERM. The members are
    // still alive here, so the agent can finish while its control centre and its root exist.
    ~ControlCentreWithAgent() override
    {
        agent->signal(SIGTERM);
        EXPECT_EQ(agent->waitForExit(), 0) << agent->errors();
    }

    // The tool with `arguments` and the root, MIRVALO_ENROLL_TOKEN set to `variable` when given.
    testsupport::ProgramResult ctl(std::vector<std::string> arguments, std::optional<std::string> variable = {})
    {
        arguments.insert(arguments.end(), {"--root", root.string()});
        // Built afresh and not inherited, so a MIRVALO_ENROLL_TOKEN in the tester's own shell
        // cannot change a result.
        Environment environment = testsupport::ctlEnvironment();
        if (variable) environment["MIRVALO_ENROLL_TOKEN"] = *variable;
        return testsupport::runProgram(MIRVALOCTL, arguments, environment);
    }

    // The enrolment token of each enrolment the control centre received, in order.
    std::vector<std::string> postedTokens()
    {
        std::vector<std::string> tokens;
        for (const JSONValue& request : cc.requests()) {
            if (mirvaloctl::textOf(request, "target", "") != "/api/v1/enroll") continue;
            // The body is JSON inside a text, so it is decoded a second time. An enrolment without
            // a body or a token still counts, as "?", so no request to this target is dropped from
            // the list.
            tokens.push_back(mirvaloctl::textOf(
                MirvaloJSON::decode(mirvaloctl::textOf(request, "body", "{}")), "enrollmentToken", "?"));
        }
        return tokens;
    }

    // These are the tokens the control centre is given; "nope", used further down, is not among
    // them. Declared first so that it is destroyed last, after the agent that connects to it.
    TestControlCentre cc{TestControlCentre::Transport::tls, {"tok-1", "tok-2", "tok-3", "tok-4"}};
    TemporaryFolder home{"ctl-cc"};
    // Computed from `home`, so it must stay declared after it.
    fs::path root = home / "root";
    // A pointer, because the agent can start only once the members above exist.
    std::unique_ptr<testsupport::RunningProgram> agent;
};

} // namespace

// One agent is enrolled three times, once from each source, and the control centre's log then
// shows which token really travelled.
TEST_F(ControlCentreWithAgent, EnrollTakesItsTokenFromTheArgumentStandardInputOrTheVariable)
{
    // tok-4 in the variable must lose to the argument. It is a token the control centre knows, so
    // a wrong choice would still enrol and would show only in postedTokens() below.
    const auto byArgument = ctl({"enroll", "tok-1", "--url", cc.url()}, "tok-4");
    EXPECT_EQ(byArgument.status, 0) << byArgument.errors;
    // rfind(text, 0) == 0 means "begins with". The identifiers are not known beforehand, so only
    // the fixed parts are compared.
    EXPECT_EQ(byArgument.output.rfind(enrolled, 0), 0u) << byArgument.output;
    EXPECT_NE(byArgument.output.find(" sesión="), std::string::npos) << byArgument.output;
    EXPECT_EQ(byArgument.errors, "");

    const auto byVariable = ctl({"enroll", "--url", cc.url(), "--cc-public-key", cc.publicKey()}, "tok-3");
    EXPECT_EQ(byVariable.status, 0) << byVariable.errors;
    EXPECT_EQ(byVariable.output.rfind(enrolled, 0), 0u) << byVariable.output;

    // Through standard input: while the tool waits for its line, its command line holds no token.
    const fs::path fifo = home / "token.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening the fifo with <> does not block on Linux, while opening it just for reading would
    // hold the shell until a writer came. exec keeps the process id, so waiting.pid() becomes the
    // tool's. As the tool also holds a writing end, it sees no end of file: the newline alone must
    // finish its reading.
    testsupport::RunningProgram waiting("/bin/sh",
        {"-c", R"(exec "$0" "$@" 0<>"$FIFO")", MIRVALOCTL, "enroll", "-", "--url", cc.url(), "--root", root.string()},
        Environment{{"PATH", "/usr/bin:/bin"}, {"FIFO", fifo.string()}}, home.path());
    const fs::path proc = "/proc/" + std::to_string(waiting.pid());
    // A /proc file tells no size: read to its end.
    const auto commandLine = [&] {
        std::ifstream cmdline(proc / "cmdline", std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
    };
    // Until exec has happened the process is still the shell, whose command line would prove
    // nothing. The overload with an error code yields an empty path on failure, so a link that
    // cannot be read yet just means another try.
    ASSERT_TRUE(eventually([&] {
        std::error_code error;
        return fs::read_symlink(proc / "exe", error) == fs::path(MIRVALOCTL)
            && commandLine().find("enroll") != std::string::npos;
    })) << commandLine()
        << waiting.errors();
    EXPECT_EQ(commandLine().find("tok-"), std::string::npos) << commandLine();
    // Still running after 300 ms: with no line yet, the tool waits instead of giving up.
    EXPECT_FALSE(waiting.waitForExit(300ms).has_value());
    {
        // Does not block, because the tool's own descriptor already counts as a reader.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        // Five characters of token and the newline that ends the line.
        EXPECT_EQ(::write(writer, "tok-2\n", 6), 6);
        ::close(writer);
    }
    EXPECT_EQ(waiting.waitForExit(), 0) << waiting.errors();
    EXPECT_EQ(waiting.output().rfind(enrolled, 0), 0u) << waiting.output();

    // In the order of the runs above: argument, variable, standard input. tok-4 must be missing.
    EXPECT_EQ(postedTokens(), (std::vector<std::string>{"tok-1", "tok-3", "tok-2"}));
    // The token must not be echoed by a successful enrolment either.
    for (const auto& output : {byArgument.output, byVariable.output, waiting.output()})
        EXPECT_EQ(output.find("tok-"), std::string::npos) << output;
}

TEST_F(ControlCentreWithAgent, EnrollWithoutATokenOrWithARefusedOne)
{
    // Drops whatever arrived during startup, so that the emptiness checked below speaks for this
    // command alone.
    cc.forgetRequests();
    const auto none = ctl({"enroll", "--url", cc.url()});
    // 64 is the customary exit status for wrong usage, as against 1 for a request that was
    // refused.
    EXPECT_EQ(none.status, 64);
    EXPECT_EQ(none.output, "");
    EXPECT_EQ(testsupport::linesOf(none.errors).at(0),
        "Error: falta el token de enrolamiento: pásalo como argumento, con - por la entrada estándar o en "
        "MIRVALO_ENROLL_TOKEN");
    EXPECT_TRUE(cc.requests().empty());
    // The tool's client ids begin with "mirvaloctl-", so their absence from the agent's log is the
    // sign that the tool gave up before turning to it.
    EXPECT_EQ(agent->errors().find("mirvaloctl-"), std::string::npos) << agent->errors();

    for (const auto& arguments : std::vector<std::vector<std::string>>{{"enroll", "nope", "--url", cc.url()},
             {"enroll", "nope", "--url", cc.url(), "--cc-public-key", cc.publicKey()}}) {
        const auto refused = ctl(arguments);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.output, "");
        // Only the head and the tail of the message are fixed; the reason between them is left
        // open.
        EXPECT_EQ(refused.errors.rfind(R"(Error: JSONRPCError(code: -32603, message: "enrolamiento falló: )", 0), 0u)
            << refused.errors;
        EXPECT_NE(refused.errors.find("\", data: nil)\n"), std::string::npos) << refused.errors;
    }
    // One entry for each run: both refusals came from the control centre, and neither was tried
    // again.
    EXPECT_EQ(postedTokens(), (std::vector<std::string>{"nope", "nope"}));
}

TEST_F(ControlCentreWithAgent, DiagCollectPrintsTheBundlesPath)
{
    const auto run = ctl({"diag", "collect"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    const std::string prefix = root.string() + "/run/diag-";
    // Asserted, since the cuts below count from the end of this prefix.
    ASSERT_EQ(run.output.rfind(prefix, 0), 0u) << run.output;
    // The 5 is the length of ".zip\n": from "…/run/diag-123.zip\n" this leaves "123".
    const std::string seconds = run.output.substr(prefix.size(), run.output.size() - prefix.size() - 5);
    EXPECT_EQ(run.output.substr(run.output.size() - 5), ".zip\n");
    EXPECT_FALSE(seconds.empty());
    EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << seconds;
    // Without its final newline the output must be a usable path to a file that exists.
    EXPECT_TRUE(fs::is_regular_file(run.output.substr(0, run.output.size() - 1)));
}

TEST_F(ControlCentreWithAgent, BeforeAnyEnrolmentBothStatusesAreIdle)
{
    const auto link = ctl({"cc-status"});
    EXPECT_EQ(link.status, 0) << link.errors;
    EXPECT_EQ(link.output, "{\n  \"queuedEvents\" : 0,\n  \"state\" : \"idle\"\n}\n");
    const auto flow = ctl({"connect-status"});
    EXPECT_EQ(flow.status, 0) << flow.errors;
    // Unlike the link's status above, this one is checked by single members, which leaves room for
    // others in the answer.
    EXPECT_EQ(flow.output.rfind("{\n", 0), 0u) << flow.output;
    EXPECT_NE(flow.output.find("\n  \"phase\" : \"idle\""), std::string::npos) << flow.output;
    EXPECT_NE(flow.output.find("\n  \"polls\" : 0"), std::string::npos) << flow.output;
}

TEST_F(ControlCentreWithAgent, ConnectAccountWithoutFollowingLeavesTheFlowAwaitingApproval)
{
    const auto started = ctl({"connect-account", "--url", cc.url(), "--no-follow"});
    EXPECT_EQ(started.status, 0) << started.errors;
    // The code is taken from the control centre's own record, so the comparison below shows that
    // the tool passes on the real one.
    const JSONValue::Array flows = cc.deviceAuthzFlows();
    ASSERT_EQ(flows.size(), 1u);
    const std::string userCode = mirvaloctl::textOf(flows[0], "userCode", "?");
    const std::vector<std::string> lines = testsupport::linesOf(started.output);
    ASSERT_EQ(lines.size(), 3u) << started.output;
    EXPECT_EQ(lines[0], "Para conectar tu cuenta, abre en el navegador:");
    // Matches http and https alike; the rest of the address is not pinned.
    EXPECT_EQ(lines[1].rfind("  http", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "e introduce el código:  " + userCode);

    // A second process asks, so the flow must be held by the agent and outlive the tool that began
    // it.
    const auto status = ctl({"connect-status"});
    EXPECT_EQ(status.status, 0) << status.errors;
    EXPECT_NE(status.output.find("\n  \"phase\" : \"awaitingApproval\""), std::string::npos) << status.output;
    EXPECT_NE(status.output.find("\"" + userCode + "\""), std::string::npos) << status.output;
}

// Following the flow while the control centre decides: each verdict line and status, and once approved the link
// connects. The refusals come first: the approval leaves the device enrolled.
TEST_F(ControlCentreWithAgent, ConnectAccountFollowsTheControlCentresDecision)
{
    // Set before the first flow begins: four flows are followed one after another, and each has to
    // wait for a poll to learn its outcome.
    cc.setDeviceAuthzInterval(1);
    const struct {
        const char* decision; // nothing: the polls answer "approved" without a token
        std::string firstLine; // of the verdict
        int status;
    } cases[] = {
        {"denied", "✗ Aprobación denegada.", 1},
        {"expired", "✗ Autorización expirada — vuelve a intentar (connect-account).", 1},
        {nullptr, "✗ Falló: el CC aprobó pero no entregó enrollment token", 1},
        {"approved", "✓ Enrolado: device=", 0},
    };
    // The same key scripts the answer and clears it again, so both uses must name it alike.
    const std::string poll = "POST /api/v1/device-authz/poll";
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.firstLine);
        testsupport::RunningProgram tool(MIRVALOCTL, {"connect-account", "--url", cc.url(), "--root", root.string()},
            testsupport::ctlEnvironment(), home.path());
        // Flows pile up in the control centre over the cases, so case `index` owns flow `index`,
        // and a size of index + 1 says that it has arrived. Deciding earlier would find no user
        // code to decide on.
        ASSERT_TRUE(eventually([&] { return cc.deviceAuthzFlows().size() == index + 1; }));
        ASSERT_TRUE(eventually([&] { return tool.output().find("Esperando aprobación…\n") != std::string::npos; }));
        if (c.decision) {
            cc.decideDeviceAuthz(mirvaloctl::textOf(cc.deviceAuthzFlows()[index], "userCode", "?"), c.decision);
        } else {
            // Stays in force for each poll until it is cleared.
            cc.script(json(R"({"endpoint": ")" + poll + R"(", "status": 200, "body": {"status": "approved"}})"));
        }
        EXPECT_EQ(tool.waitForExit(), c.status) << tool.errors();
        // Cleared only after the tool has ended, and before the next case: otherwise the approval
        // that follows would also be answered without a token and fail.
        if (!c.decision) cc.script(json(R"({"endpoint": ")" + poll + R"(", "clear": true})"));
        EXPECT_EQ(tool.errors(), "");
        const std::vector<std::string> lines = testsupport::linesOf(tool.output());
        // Three lines of instructions, the waiting line and the verdict; a waiting line repeated
        // at each poll would make more.
        ASSERT_EQ(lines.size(), 5u) << tool.output();
        EXPECT_EQ(lines[3], "Esperando aprobación…");
        EXPECT_EQ(lines[4].rfind(c.firstLine, 0), 0u) << lines[4];
    }
    // The link comes up in the agent's own time after the enrolment, so the status is asked again
    // until it shows. Each try runs the tool anew.
    EXPECT_TRUE(eventually([&] {
        const std::string link = ctl({"cc-status"}).output;
        return link.find("\"state\" : \"connected\"") != std::string::npos
            && link.find("\"lastHeartbeat\"") != std::string::npos;
    }));
}
