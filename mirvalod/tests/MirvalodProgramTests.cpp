// The real daemon program on a temporary root and socket.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "MirvaloPlatform/CodeSignature.h"
#include "MirvaloVendor/BundleSeal.h"
#include "MirvaloVendor/Ed25519KeyPair.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/BuildTreeAnchors.h"
#include "tests/support/CodeSignTestSupport.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo {
namespace {

namespace fs = std::filesystem;

// Gives the twelve permission bits, setuid, setgid and sticky included, or 0 when stat fails. A
// missing path therefore never equals an expected mode such as 0755; a link is followed to its
// target.
unsigned modeOf(const fs::path& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The umask of this process for one scope; the programs started meanwhile inherit it.
struct Umask {
    // ::umask installs the new mask and returns the old one, so this one call both sets and
    // remembers. The mask belongs to the whole process, which is why the destructor has to put it
    // back before other tests run.
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

// The answer the fixture client prints for one request: {"ok": ..., ...} as JSON text.
// The client's output with "\/" written "/", for comparing with paths as they are.
std::string withPlainSlashes(std::string text)
{
    // Erasing one character at the match removes the backslash and leaves the slash, so the search
    // can go on from the same position: `a\/b` becomes `a/b`.
    for (auto at = text.find("\\/"); at != std::string::npos; at = text.find("\\/", at)) text.erase(at, 1);
    return text;
}

// Runs the client to its end with an empty environment. A client that exits with an error gives a
// text no expected answer equals, so the comparison fails and shows the client's own message
// instead of an empty string.
std::string requestOf(const std::string& socket, const std::string& op, const std::string& args = "{}")
{
    const auto result = testsupport::runProgram(MIRVALO_DAEMON_TEST_CLIENT, {socket, "request", op, args}, {});
    if (result.status != 0) return "client failed: " + result.errors;
    return withPlainSlashes(result.output);
}

// The last line of `errors`, where a failed start-up says why.
std::string lastLineOf(const std::string& errors)
{
    // One final newline is cut first, otherwise rfind would stop at it and the result would be
    // empty: "log\nError: x\n" gives "Error: x". Text without any newline comes back whole.
    const std::string trimmed = errors.ends_with('\n') ? errors.substr(0, errors.size() - 1) : errors;
    const auto start = trimmed.rfind('\n');
    return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

// Builds the complete answer line, newline included, for comparison with ==. The text goes in
// without JSON escaping, so it must hold no quotes or backslashes; plain slashes match because
// requestOf() has already unescaped them.
std::string failedWith(const std::string& op, const std::string& text)
{
    return R"({"error":{"code":"opFailed","message":")" + op + " falló: " + text + R"("},"ok":false})" + "\n";
}

class MirvalodProgram : public ::testing::Test {
protected:
    // Declared first because the initialisers of `root` and `socket` below read it.
    testsupport::TemporaryFolder home;
    // Only a name at this point: nothing creates the folder until a test or the daemon does, which
    // lets tests check that a command line left it absent.
    fs::path root = home.path() / "state";
    // The same path goes to the daemon as the value of --mach-service and to the client as its
    // first argument.
    std::string socket = (home.path() / "d.sock").string();

    // HOME points into the temporary folder, so a root given with `~` also lands there and not in
    // the home of the user running the tests.
    Environment environment() const { return {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}}; }

    // For command lines that end by themselves, such as --help or a start-up that fails, because
    // it hands back a finished result. A daemon meant to go on serving is started with serve().
    testsupport::ProgramResult run(const std::vector<std::string>& arguments) const
    {
        return testsupport::runProgram(MIRVALO_MIRVALOD, arguments, environment());
    }

    // The daemon `program` on the test's root and socket, once it serves.
    std::unique_ptr<testsupport::RunningProgram> serve(const Environment& extra = {},
                                                       const std::string& program = MIRVALO_MIRVALOD) const
    {
        Environment all = environment();
        all.insert(extra.begin(), extra.end());
        auto daemon = std::make_unique<testsupport::RunningProgram>(
            program, std::vector<std::string>{"--root", root.string(), "--mach-service", socket}, all, home.path());
        // Clients may connect only once this line has appeared on standard error. It is an EXPECT
        // since ASSERT macros need a void function; after a failure the test therefore goes on
        // with a daemon that may not be listening.
        EXPECT_TRUE(daemon->waitForError("mirvalod v0.1.0 sirviendo " + socket)) << daemon->errors();
        return daemon;
    }

    std::string request(const std::string& op, const std::string& args = "{}") const
    {
        return requestOf(socket, op, args);
    }
};

// Each case adds one argument to a command line that would otherwise start the daemon, so the
// early end is due to that argument alone. The absent root afterwards shows that parsing finishes
// before any folder is made.
TEST_F(MirvalodProgram, CommandLineEndsBeforeTouchingAnything)
{
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
        std::string errors;
    };
    // The texts are looked up with find, so they are fragments, and an empty one matches whatever
    // was printed. The last case repeats --root as the final argument, where no value follows it.
    const std::vector<Case> cases{
        {{"--version"}, 0, "0.1.0\n", ""},
        {{"--help"}, 0, "--mach-service", ""},
        {{"--bogus"}, 64, "", "Error: "},
        {{"--root"}, 64, "", "Error: "},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"--root", root.string(), "--mach-service", socket};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = run(arguments);
        // Placed before the checks so that a failure names the argument it belongs to.
        SCOPED_TRACE(c.arguments.front());
        EXPECT_EQ(result.status, c.status) << result.errors;
        EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
        EXPECT_NE(result.errors.find(c.errors), std::string::npos) << result.errors;
        EXPECT_FALSE(fs::exists(root));
    }
    EXPECT_NE(run({"--help"}).output.find("Raíz de estado del daemon (los e2e pasan una efímera)."), std::string::npos);
}

// The daemon inherits mask 077, under which a folder asked for with 0755 would come out as 0755 &
// ~077 = 0700. Finding 0755 on both folders shows that the modes do not depend on the inherited
// mask.
TEST_F(MirvalodProgram, FreshRootUnderATightUmaskIsLaidOutAndServed)
{
    // Must come before serve(), since a process takes its mask from its parent when it starts.
    Umask tight(077);
    // A seed variable naming a missing file copies nothing and says nothing.
    auto daemon = serve({{"MIRVALO_VENDOR_SEED", (home.path() / "missing-seed.json").string()}});
    // With no vendor/teams.json in the root the gate is unprovisioned and clients are let in as
    // unverified. The tests that send requests without a signed client rely on this.
    EXPECT_NE(daemon->errors().find("gate XPC sin provisionar — clientes pasan como unverified"), std::string::npos);
    EXPECT_EQ(daemon->errors().find("sembrada"), std::string::npos) << daemon->errors();
    // A seed that cannot be found must not leave an empty vendor folder behind either.
    EXPECT_FALSE(fs::exists(root / "vendor"));
    EXPECT_EQ(modeOf(root), 0755u);
    EXPECT_EQ(modeOf(root / "daemon"), 0755u);
    // Read with the sqlite3 tool while the daemon is still running. A count of 0 shows that the
    // table exists already and that start-up alone records nothing, since no request has been sent
    // yet.
    const auto rows = testsupport::runProgram("/usr/bin/sqlite3", {(root / "daemon/audit.db").string(),
                                                                   "SELECT count(*) FROM audit;"}, {});
    EXPECT_EQ(rows.output, "0\n") << rows.errors;
    EXPECT_FALSE(fs::exists(root / "daemon/grants.json"));
    daemon->signal(SIGTERM);
    // The expected status is 128 + 15 = 143, the shell's way of writing an end by SIGTERM.
    EXPECT_EQ(daemon->waitForExit(), 128 + SIGTERM);
}

// Two daemons run one after the other on the same state. The first finds no allowlist and copies
// the seed; the second finds the file in place and must neither copy nor log again. One request
// per start then leaves two audit rows that have to form a single chain.
TEST_F(MirvalodProgram, RestartOnTheSameSocketAndRootServesOnContinuingTheChainAndSeedsOnce)
{
    const fs::path seed = home.path() / "seed.json";
    testsupport::writeFile(seed, R"({"revision":1})");
    const Environment withSeed{{"MIRVALO_VENDOR_SEED", seed.string()}};
    const std::string seeded = "allowlist vendor de máquina sembrada desde la distribución";
    // The two raw literals join into one text. It pins the full list in alphabetical order, so
    // adding or renaming an op changes this line.
    const std::string catalogue = R"("ops":["daemon.grants.sync","daemon.info","fs.readProtectedPath",)"
                                  R"("platform.applyUpdate","platform.uninstallMachine"])";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        auto daemon = serve(withSeed);
        // serve() has already waited for the serving line, and the seeding message is expected
        // among the lines before it: once in round 0, not at all in round 1.
        EXPECT_EQ(testsupport::occurrences(daemon->errors(), seeded), start == 0 ? 1u : 0u) << daemon->errors();
        const std::string info = request("daemon.info");
        EXPECT_NE(info.find(catalogue), std::string::npos) << info;
        daemon->signal(SIGTERM);
        // The old process has to be gone before the next round, because a socket somebody still
        // listens on makes the next start fail.
        EXPECT_EQ(daemon->waitForExit(), 128 + SIGTERM);
    }
    // The seed is copied byte for byte, not decoded and written anew.
    EXPECT_EQ(testsupport::readFile(root / "vendor/allowlist.json"), R"({"revision":1})");
    // Opened directly once both daemons have ended. The two rows come from different processes, so
    // verifyChain() passes only if the second daemon linked its row to the one it found in the
    // file.
    AuditStore audit(std::make_shared<SQLiteDatabase>((root / "daemon/audit.db").string()));
    EXPECT_EQ(audit.recent(-1).size(), 2u);
    EXPECT_TRUE(audit.verifyChain());
}

// A teams file that cannot be used differs from a missing one: missing means clients pass as
// unverified, while here the gate is active with 0 teams and refuses them. `{"revision":3}` is the
// undecodable case, as it has no teamIds.
TEST_F(MirvalodProgram, TeamAllowlistIsCountedAndAnUndecodableOneAdmitsNobody)
{
    const struct {
        std::string teams;
        std::string logged;
    } cases[] = {
        {R"({"revision":1,"teamIds":["TEAMA","TEAMB"]})", "gate XPC activo: 2 team(s) confiados"},
        {R"({"revision":3})", "gate XPC activo: 0 team(s) confiados"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.teams);
        // Written before serve(), because the count is logged during start-up.
        testsupport::writeFile(root / "vendor/teams.json", c.teams);
        // Local to the loop body, so this daemon is gone before the next round starts another on
        // the same socket.
        auto daemon = serve();
        EXPECT_NE(daemon->errors().find(c.logged), std::string::npos) << daemon->errors();
        // The fixture client carries no signature of an allowed team.
        EXPECT_NE(request("daemon.info").find(R"("code":"unauthorizedClient")"), std::string::npos);
    }
    // The undecodable file's critical line comes before the count.
    auto daemon = serve();
    // The teams file is still the undecodable one from the last round. The log is copied once so
    // that both positions compared below refer to the same text.
    const std::string errors = daemon->errors();
    const auto critical = errors.find("vendor/teams.json ilegible");
    ASSERT_NE(critical, std::string::npos) << errors;
    EXPECT_LT(critical, errors.find("gate XPC activo: 0 team(s) confiados"));
}

// Start-up must end with status 1 and a reason in its last line, first for a socket already in use
// and then for paths where no socket can be made.
TEST_F(MirvalodProgram, AListenerThatCannotStartEndsStartUp)
{
    {
        // The block ends this daemon before the unusable paths are tried.
        auto first = serve();
        // The second daemon gets a root of its own, so the socket is the only thing the two
        // compete for and the only possible cause of the refusal.
        const fs::path otherRoot = home.path() / "other";
        const auto second = run({"--root", otherRoot.string(), "--mach-service", socket});
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(lastLineOf(second.errors),
                  "Error: no se puede escuchar en " + socket + ": otro proceso ya escucha en este socket");
        EXPECT_EQ(second.errors.find("sirviendo"), std::string::npos);
        // The live one is untouched.
        EXPECT_NE(request("daemon.info").find(R"("ok":true)"), std::string::npos);
    }
    // A file where the socket's folder should be refuses even root; a folder without write
    // permission refuses any other user.
    testsupport::writeFile(home.path() / "file", "x");
    const fs::path refused = home.path() / "refused";
    fs::create_directories(refused);
    fs::permissions(refused, fs::perms::owner_read | fs::perms::owner_exec);
    std::vector<fs::path> sockets{home.path() / "file/d.sock"};
    // Root ignores the missing write permission and would start serving there, and run() would
    // then wait for a program that does not end.
    if (::geteuid() != 0) sockets.push_back(refused / "d.sock");
    for (const fs::path& unusable : sockets) {
        SCOPED_TRACE(unusable);
        const auto result = run({"--root", root.string(), "--mach-service", unusable.string()});
        EXPECT_EQ(result.status, 1);
        // rfind with position 0 tests for a prefix. The rest of the line, which gives the reason,
        // is left open because it differs between the two paths.
        EXPECT_EQ(lastLineOf(result.errors).rfind("Error: no se puede escuchar en " + unusable.string(), 0), 0u)
            << result.errors;
        EXPECT_EQ(result.errors.find("sirviendo"), std::string::npos);
    }
}

// Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process, or
// fails with EPIPE. The daemon has to get through its start-up lines in spite of both.
TEST_F(MirvalodProgram, ALostStandardErrorDoesNotEndTheDaemon)
{
    int ends[2];
    // With O_CLOEXEC the daemon does not inherit the read end. A copy of it there would count as a
    // reader and the writes would succeed.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);
    // Closed before the daemon starts, so that its very first line already finds no reader.
    readEnd.reset();
    // serve() cannot be used here: it waits for a line on standard error, which goes into the
    // broken pipe. Readiness is found by repeating a request instead.
    testsupport::RunningProgram daemon(MIRVALO_MIRVALOD, {"--root", root.string(), "--mach-service", socket},
                                       environment(), home.path(), writeEnd.get());
    // Every start-up line went to a pipe nobody reads; the daemon still comes up and serves.
    EXPECT_TRUE(testsupport::eventually([&] { return request("daemon.info").find(R"("ok":true)") != std::string::npos; }));
    // A false result means that the daemon was still running when the 200 ms were over.
    EXPECT_FALSE(daemon.waitForExit(std::chrono::milliseconds(200)));
}

// A daemon folder made by the daemon gets 0755. This one exists beforehand with 0700, so an
// unchanged 0700 shows that the mode is set on creation only and that an administrator's tighter
// choice stays.
TEST_F(MirvalodProgram, ExistingDaemonFolderKeepsItsMode)
{
    fs::create_directories(root / "daemon");
    fs::permissions(root / "daemon", fs::perms::owner_all);
    testsupport::RunningProgram daemon(MIRVALO_MIRVALOD, {"--root", root.string(), "--mach-service", socket},
                                       environment(), home.path());
    ASSERT_TRUE(daemon.waitForError("sirviendo")) << daemon.errors();
    EXPECT_EQ(modeOf(root / "daemon"), 0700u);
}

// The argument reaches the program as the literal text "~/x", with no shell to expand it, so the
// daemon itself has to resolve it against HOME.
TEST_F(MirvalodProgram, TildeRootIsUnderHome)
{
    testsupport::RunningProgram daemon(MIRVALO_MIRVALOD, {"--root", "~/x", "--mach-service", socket}, environment(),
                                       home.path());
    ASSERT_TRUE(daemon.waitForError("sirviendo")) << daemon.errors();
    EXPECT_TRUE(fs::is_directory(home.path() / "x/daemon"));
}

// A regular file where the folder belongs makes the layout of the root impossible. No socket may
// remain, or clients would find a path with nobody behind it.
TEST_F(MirvalodProgram, FileInPlaceOfTheDaemonFolderFailsStartUp)
{
    fs::create_directories(root);
    testsupport::writeFile(root / "daemon", "x");
    const auto result = run({"--root", root.string(), "--mach-service", socket});
    EXPECT_EQ(result.status, 1);
    // The error has to be the very first output, so no log line may come before it.
    EXPECT_EQ(result.errors.rfind("Error: ", 0), 0u) << result.errors;
    EXPECT_FALSE(fs::exists(socket));
}

// Builds the whole line of trust: the anchor key signs the certificate of TEAMA, the team key
// signs the client's file, and teams.json admits TEAMA. The daemon must accept this client, refuse
// the unsigned one, and record the first under its team and service.
TEST_F(MirvalodProgram, AClientSignedByAnAllowedTeamIsServedUnderItsTeam)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the trust file of the anchors must belong to root";
    const fs::path trustFile = MIRVALO_CODESIGN_ANCHORS_FILE;
    // Asked before anything is written to the trust file, and a returned text is the reason for
    // skipping.
    if (const auto unusable = testsupport::buildTreeAnchorsUnusable(trustFile)) GTEST_SKIP() << *unusable;
    const Ed25519PrivateKey anchor = Ed25519PrivateKey::generate();
    const Ed25519PrivateKey team = Ed25519PrivateKey::generate();
    // Declared before the daemon and so destroyed after it, which keeps the anchor in place for as
    // long as the daemon runs.
    const testsupport::BuildTreeAnchors anchors(trustFile, anchor);
    const TeamCertificate teamA =
        TeamCertificate::issue("TEAMA", team.publicKey(), anchor.publicKey(), testsupport::signerOf(anchor));
    const fs::path client = home.path() / "bin/client";
    fs::create_directories(client.parent_path());
    // A copy is signed, not the built client, which must stay unsigned because request() uses it
    // below for the refusal.
    fs::copy_file(MIRVALO_DAEMON_TEST_CLIENT, client);
    signFile(client, team.publicKey(), testsupport::signerOf(team), teamA);
    testsupport::writeFile(root / "vendor/teams.json", R"({"revision":1,"teamIds":["TEAMA"]})");

    auto daemon = serve();
    // The last argument is the service name that the audit row shows as "svc:web".
    const auto served = testsupport::runProgram(client, {socket, "request", "daemon.info", "{}", "web"}, {});
    EXPECT_NE(served.output.find(R"("ok":true)"), std::string::npos) << served.output << served.errors;
    EXPECT_NE(request("daemon.info").find(R"("code":"unauthorizedClient")"), std::string::npos);
    // Both calls leave a row, the refused one too, hence the size of 2.
    AuditStore audit(std::make_shared<SQLiteDatabase>((root / "daemon/audit.db").string()));
    const auto rows = audit.recent(-1);
    ASSERT_EQ(rows.size(), 2u);
    // Collected into a list and counted so that the check does not depend on the order in which
    // recent() returns the rows.
    std::vector<std::string> callers{rows[0].caller, rows[1].caller};
    EXPECT_EQ(std::count(callers.begin(), callers.end(), "team:TEAMA svc:web"), 1) << callers[0] << " " << callers[1];
}

// Gives the daemon a bundle it can really be removed from, so these tests run against the copy
// inside it or name it through MIRVALO_INSTALLED_APP.
class MirvalodUninstall : public MirvalodProgram {
protected:
    // The daemon's program copied to T/Mirvalo.app/Contents/MacOS, with a folder beside
    // it, and a folder outside that a link inside the bundle points to.
    void SetUp() override
    {
        // copy_file makes no folders, so the target's folder has to exist first.
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(MIRVALO_MIRVALOD, program);
        testsupport::writeFile(bundle / "Contents/Resources/info.txt", "r");
        testsupport::writeFile(outside / "keep.txt", "keep");
        // If removal followed this link, keep.txt would be deleted; the tests read that file
        // afterwards to show that only the link went.
        fs::create_directory_symlink(outside, bundle / "Contents/Resources/outside");
    }

    // The whole answer for a successful removal: the bundle under "removed" and the state root
    // under "dataPreserved", keys in alphabetical order and with the final newline.
    std::string removedResult() const
    {
        return R"({"ok":true,"result":{"dataPreserved":[")" + root.string() + R"("],"removed":[")" +
               bundle.string() + R"("]}})" + "\n";
    }

    // Sent with empty arguments: the caller names no path, and what gets removed is settled when
    // the daemon starts.
    std::string uninstall() const { return request("platform.uninstallMachine"); }

    fs::path bundle = home.path() / "Mirvalo.app";
    fs::path program = bundle / "Contents/MacOS/mirvalod";
    fs::path outside = home.path() / "outside";
};

// First two starts that yield no usable installation, then one that does. In the second case the
// program does run from inside a bundle, yet the refusal names the variable's folder, so the
// variable takes precedence over the program's own location.
TEST_F(MirvalodUninstall, RemovesOnlyTheInstallationFixedAtStartUp)
{
    const std::string op = "platform.uninstallMachine";
    const fs::path plain = home.path() / "opt/Mirvalo";
    // The folder is real, so the refusal is about its name lacking .app and not about a missing
    // path.
    fs::create_directories(plain);
    const struct {
        std::string name;
        Environment environment;
        std::string program;
        std::string answer;
    } refused[] = {
        {"a plain executable", {}, MIRVALO_MIRVALOD,
         failedWith(op, "el daemon no corre desde una instalación (.app) — nada que desmontar")},
        {"a variable without .app", {{"MIRVALO_INSTALLED_APP", plain.string()}}, program.string(),
         failedWith(op, "la instalación derivada no es un bundle .app: " + plain.string())},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto daemon = serve(c.environment, c.program);
        EXPECT_EQ(uninstall(), c.answer);
        EXPECT_TRUE(fs::is_directory(plain));
        EXPECT_TRUE(fs::is_regular_file(program));
    }

    // The copy derives its own bundle; not root, the bundle is removed without an owner check,
    // the link inside goes as a link, the data root stays.
    auto daemon = serve({}, program.string());
    // The daemon deletes the file it was started from and still answers, because a running program
    // keeps its file until it ends. The same process then serves the second call below.
    EXPECT_EQ(uninstall(), removedResult());
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_EQ(testsupport::readFile(outside / "keep.txt"), "keep");
    EXPECT_TRUE(fs::is_regular_file(root / "daemon/audit.db"));
    EXPECT_EQ(uninstall(), failedWith(op, "el bundle instalado no existe: " + bundle.string()));
}

// Both requests go down one connection without waiting for an answer in between. Removal must not
// run twice at once: one request gets the result and the other finds the bundle already gone.
TEST_F(MirvalodUninstall, OfTwoAtOnceOneRemovesAndTheOtherFindsNothing)
{
    // The extra files make the removal longer, which gives the second request time to arrive while
    // the first is still at work.
    for (int i = 0; i < 200; ++i) testsupport::writeFile(bundle / "Contents/Resources" / std::to_string(i), "x");
    auto daemon = serve({{"MIRVALO_INSTALLED_APP", bundle.string()}});
    const std::string request = R"({"op":"platform.uninstallMachine","args":{}})";
    const auto result = testsupport::runProgram(MIRVALO_DAEMON_TEST_CLIENT, {socket, "pipeline", "1", request, request}, {});
    ASSERT_EQ(result.status, 0) << result.errors;
    const std::string output = withPlainSlashes(result.output);
    // Counted and not compared in order, as either request may be the one that removes.
    EXPECT_EQ(testsupport::occurrences(output, R"("ok":true)"), 1u) << output;
    EXPECT_EQ(testsupport::occurrences(output, "el bundle instalado no existe: " + bundle.string()), 1u) << output;
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_EQ(testsupport::readFile(outside / "keep.txt"), "keep");
}

TEST_F(MirvalodUninstall, AsRootOnlyARootOwnedBundleGoes)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the owner check runs only as root";
    const std::string op = "platform.uninstallMachine";
    auto daemon = serve({{"MIRVALO_INSTALLED_APP", bundle.string()}});
    // Changed after the daemon has started, so the owner must be read when the request comes.
    // lchown touches only the bundle folder; the files in it still belong to root, so its own
    // owner decides.
    ASSERT_EQ(::lchown(bundle.c_str(), 501, 20), 0);
    EXPECT_EQ(uninstall(), failedWith(op, "el bundle instalado pertenece a uid 501, no a root — instalación "
                                          "individual: el desmontaje es user-space, no del daemon"));
    EXPECT_TRUE(fs::is_regular_file(program));
    // Giving the folder back to root is enough for the same daemon to go ahead, with no restart.
    ASSERT_EQ(::lchown(bundle.c_str(), 0, 0), 0);
    EXPECT_EQ(uninstall(), removedResult());
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
    EXPECT_EQ(testsupport::readFile(outside / "keep.txt"), "keep");
    EXPECT_TRUE(fs::is_regular_file(root / "daemon/audit.db"));
    EXPECT_EQ(uninstall(), failedWith(op, "el bundle instalado no existe: " + bundle.string()));
}

// The real daemon swapping a sealed bundle in for the installation it was started for, and
// rolling it back.
TEST_F(MirvalodProgram, SwapsAVerifiedBundleInAndRollsItBack)
{
    const fs::path installed = home.path() / "opt/Mirvalo.app";
    const fs::path staging = home.path() / "staging";
    const fs::path previousPath = home.path() / "previous";
    testsupport::writeFile(installed / "Contents/MacOS/program", "old");
    testsupport::writeFile(staging / "Mirvalo.app/Contents/MacOS/program", "new");
    const Ed25519KeyPair key("k1");
    // The allowlist holds the public part of the key that seals the staging below; without it the
    // daemon has nothing to verify the seal against.
    testsupport::writeFile(root / "vendor/allowlist.json",
                           MirvaloJSON::encode(VendorAllowlist{1, {key.vendorKey()}}.toJSON()));
    // Sealing comes after the staged program is written, because the manifest covers the files as
    // they are then. The version given here returns in the answer as "to".
    BundleSeal::seal(staging, "net.kelvandor.mirvalo", HashManifest::ArtifactType::platform, "2.0.0", 2,
                     *MirvaloJSON::parseDate("2031-01-01T00:00:00Z"), key);
    auto daemon = serve({{"MIRVALO_INSTALLED_APP", installed.string()}});
    // A piece of JSON without braces or outer commas, shared by both requests, which add those
    // themselves.
    const std::string common = R"("installedApp":")" + installed.string() + R"(","previousPath":")" +
                               previousPath.string() + R"(")";

    EXPECT_EQ(request("platform.applyUpdate", R"({"action":"swap",)" + common + R"(,"stagedRoot":")" +
                                                  staging.string() + R"(","appName":"Mirvalo.app"})"),
              "{\"ok\":true,\"result\":{\"swapped\":true,\"to\":\"2.0.0\"}}\n");
    EXPECT_EQ(testsupport::readFile(installed / "Contents/MacOS/program"), "new");
    // The staged file is still there after the swap, so what got installed is a copy and not the
    // staging moved into place.
    EXPECT_EQ(testsupport::readFile(staging / "Mirvalo.app/Contents/MacOS/program"), "new");
    // The request names previousPath, but the replaced bundle is not put there: the daemon keeps
    // it in a folder of its own.
    EXPECT_FALSE(fs::exists(previousPath));

    EXPECT_EQ(request("platform.applyUpdate", R"({"action":"rollback",)" + common + R"(,"failedPath":"/f"})"),
              "{\"ok\":true,\"result\":{\"rolledback\":true}}\n");
    EXPECT_EQ(testsupport::readFile(installed / "Contents/MacOS/program"), "old");
    // The bundle rolled back from ends up in the hidden folder beside the installation, not at the
    // requested "/f".
    EXPECT_EQ(testsupport::readFile(home.path() / "opt/.mirvalod-Mirvalo.app/failed/Contents/MacOS/program"), "new");
    EXPECT_FALSE(fs::exists("/f"));

    // Nothing exists at this path, yet the answer is about it not being this daemon's
    // installation: a request can confirm the installation but not choose another.
    const fs::path other = home.path() / "opt/Other.app";
    EXPECT_EQ(request("platform.applyUpdate", R"({"action":"rollback","installedApp":")" + other.string() +
                                                  R"(","previousPath":"/p","failedPath":"/f"})"),
              failedWith("platform.applyUpdate", "installedApp no es la instalación de este daemon: " + other.string()));
}

} // namespace
} // namespace mirvalo
