// scripts/install.sh and scripts/uninstall.sh, run for real into a temporary prefix with the programs of this
// build tree, whose trust file of anchors is the tree's own (the shipped default is fixed at build time). Needs
// root: the installation is root's and the trust file must belong to root. Never touches /opt, /etc, /var or the
// machine's systemd: every folder is passed to the scripts, and systemctl runs only for /etc/systemd.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>

#include <boost/json/value.hpp>

#include "MirvaloPlatform/ApplicationPaths.h"
#include "MirvaloPlatform/SystemdLaunchManager.h"
#include "MirvaloProtocol/Base64.h"
#include "MirvaloProtocol/MirvaloJSON.h"
#include "MirvaloStore/AuditStore.h"
#include "MirvaloStore/SQLiteDatabase.h"
#include "MirvaloVendor/Ed25519PrivateKey.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/BuildTreeAnchors.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

using namespace mirvalo;
using namespace mirvalo::testsupport;
namespace fs = std::filesystem;

namespace {

const fs::path trustFile = MIRVALO_CODESIGN_ANCHORS_FILE;
const fs::path sourceTree = MIRVALO_SOURCE_DIR;
const std::string serviceId = "net.kelvandor.mirvalo.saludo";

// The agent outside development leaves one OpenSSL allocation unreleased at its exit; its own tests check leaks.
constexpr const char* agentSanitizerOptions = "detect_leaks=0";

// Every entry under `folder` (links not followed): its owner, mode and, for a file, its bytes; a link's target.
std::map<std::string, std::string> snapshot(const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error))) return entries;
    const auto describe = [&](const fs::path& path) {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        std::string text = std::to_string(status.st_uid) + ":" + std::to_string(status.st_gid) + " "
            + std::to_string(status.st_mode & 07777);
        if (fs::is_symlink(fs::symlink_status(path))) return text + " -> " + fs::read_symlink(path).string();
        // A large file (a program) by its inode, size and change time: a rewritten or replaced one differs.
        if (S_ISREG(status.st_mode) && status.st_size > 65536)
            return text + " inode " + std::to_string(status.st_ino) + " size " + std::to_string(status.st_size)
                + " changed " + std::to_string(status.st_ctim.tv_sec) + "." + std::to_string(status.st_ctim.tv_nsec);
        if (S_ISREG(status.st_mode)) return text + " " + readFile(path);
        return text + " folder";
    };
    entries[folder.string()] = describe(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries[entry.path().string()] = describe(entry.path());
    return entries;
}

// A temporary machine: the prefix, keys, units and daemon root the scripts are pointed at, and the build tree's
// trust file of anchors (put back as it was at the end).
class Install : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the installation and the trust file of the anchors belong to root";
        if (const auto unusable = buildTreeAnchorsUnusable(trustFile)) GTEST_SKIP() << *unusable;
        if (fs::exists(trustFile)) previousAnchors_ = readFile(trustFile);
        trustFolderExisted_ = fs::exists(trustFile.parent_path());
    }
    void TearDown() override
    {
        if (::geteuid() != 0 || buildTreeAnchorsUnusable(trustFile)) return;
        if (previousAnchors_) {
            writeFile(trustFile, *previousAnchors_);
            fs::permissions(trustFile, fs::perms(0644));
        } else {
            fs::remove(trustFile);
        }
        if (!trustFolderExisted_) fs::remove(trustFile.parent_path());
    }

    std::vector<std::string> options() const
    {
        return {"--from-build", MIRVALO_BINARY_DIR, "--prefix", prefix.string(), "--keys", keys.string(),
            "--systemd", systemd.string(), "--daemon-root", daemonRoot.string()};
    }
    ProgramResult run(const std::string& script, std::vector<std::string> arguments) const
    {
        arguments.insert(arguments.begin(), (sourceTree / "scripts" / script).string());
        return runProgram("/bin/bash", arguments, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LANG", "C.UTF-8"}});
    }
    ProgramResult install() const { return run("install.sh", options()); }
    ProgramResult uninstall() const { return run("uninstall.sh", {"--keys", keys.string()}); }

    fs::path app() const { return prefix / "Mirvalo.app"; }
    fs::path program(const std::string& name) const { return app() / "Contents/MacOS" / name; }
    fs::path sealedService() const
    {
        return app() / "Contents/Resources/services" / (serviceId + ".mirvaloservice");
    }
    std::map<std::string, std::string> machine() const
    {
        std::map<std::string, std::string> all = snapshot(machineFolder.path());
        all.merge(snapshot(trustFile.parent_path()));
        return all;
    }

    TemporaryFolder machineFolder{"install"};
    fs::path prefix = machineFolder / "opt";
    fs::path keys = machineFolder / "etc/mirvalo/keys";
    fs::path systemd = machineFolder / "etc/systemd";
    fs::path daemonRoot = machineFolder / "var/lib/Mirvalo";

private:
    std::optional<std::string> previousAnchors_;
    bool trustFolderExisted_ = false;
};

} // namespace

TEST_F(Install, TheInstalledProgramsRunSignedOutsideDevelopment)
{
    const ProgramResult installed = install();
    ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;

    // The tray application runs from the installed bundle: its daemon probe (no display needed) names it.
    const TemporaryFolder launchFake{"install-launch"};
    const ProgramResult probe = runProgram(program("Mirvalo"), {},
        {{"MIRVALO_DAEMON_PROBE", ""}, {"MIRVALO_LAUNCH_FAKE_DIR", launchFake.path().string()},
            {"HOME", (machineFolder / "home").string()}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(probe.status, 0) << probe.errors;
    EXPECT_NE(probe.output.find("bundle: " + app().string() + "\n"), std::string::npos) << probe.output;

    // The daemon, provisioned by the installation with the team of its programs.
    const std::string socket = (machineFolder / "d.sock").string();
    RunningProgram daemon(program("mirvalod"), {"--root", daemonRoot.string(), "--mach-service", socket},
        {{"PATH", "/usr/bin:/bin"}}, machineFolder.path());
    ASSERT_TRUE(daemon.waitForError("gate XPC activo: 1 team(s) confiados")) << daemon.errors();
    ASSERT_TRUE(daemon.waitForError("mirvalod v0.1.0 sirviendo " + socket)) << daemon.errors();

    // A user's production root as the installation leaves it: no allowlist yet and no team allowlist; in its services
    // the sealed example service, and a bundle sealed by a vendor outside the seed.
    const fs::path root = machineFolder / "home/root";
    fs::create_directories(root / "services");
    fs::copy(sealedService(), root / "services" / sealedService().filename(), fs::copy_options::recursive);
    const fs::path stranger = root / "services/net.example.stranger.mirvaloservice";
    fs::copy(sealedService(), stranger, fs::copy_options::recursive);
    writeFile(stranger / "manifest.json",
        R"({"id": "net.example.stranger", "version": "1.0.0", "displayName": "Ajeno",)"
        R"( "executables": {"linux-x86_64": "bin/mirvalo-saludo"}})");
    const fs::path codesign = MIRVALO_CODESIGN_TOOL;
    const fs::path strangerKey = machineFolder / "stranger.key";
    ASSERT_EQ(runProgram(codesign, {"make-key", "--out", strangerKey.string()}, {}).status, 0);
    ASSERT_EQ(runProgram(codesign, {"seal", "--key", strangerKey.string(), "--key-id", "mirvalo-local", "--artifact-id",
        "net.example.stranger", "--type", "service", "--version", "1.0.0", "--monotonic", "1", "--expires",
        "2099-01-01T00:00:00Z", stranger.string()}, {}).status, 0);

    RunningProgram agent(program("mirvalo-agentd"), {"--root", root.string()},
        {{"HOME", (machineFolder / "home").string()}, {"PATH", "/usr/bin:/bin"},
            {"ASAN_OPTIONS", agentSanitizerOptions}, {"MIRVALO_DAEMON_MACH_SERVICE", socket}},
        machineFolder.path());
    ASSERT_TRUE(agent.waitForError("[mirvalo_agentd] plataforma arriba")) << agent.errors();
    EXPECT_NE(agent.errors().find("allowlist vendor sembrada desde la distribución"), std::string::npos);
    EXPECT_EQ(readFile(root / "vendor/allowlist.json"), readFile(app() / "Contents/Resources/vendor/allowlist.json"));
    const std::string exclusion = "bundle excluido (net.example.stranger.mirvaloservice): net.example.stranger: "
                                  "gate de verificación: verificación vendor: la firma no verifica bajo la clave "
                                  "'mirvalo-local'";
    EXPECT_NE(agent.errors().find(exclusion), std::string::npos) << agent.errors();

    const Environment ctl{{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    const ProgramResult status = runProgram(program("mirvaloctl"), {"status", "--root", root.string()}, ctl);
    EXPECT_EQ(status.status, 0) << status.errors;
    EXPECT_EQ(status.output.rfind("Mirvalo 1.1.0 — " + root.string() + "\n" + serviceId + " ", 0), 0u)
        << status.output;
    EXPECT_NE(status.output.find(" running "), std::string::npos) << status.output;
    EXPECT_EQ(status.output.find("net.example.stranger"), std::string::npos) << status.output;

    const fs::path unsignedTool = machineFolder / "mirvaloctl";
    fs::copy_file(MIRVALOCTL, unsignedTool);
    const ProgramResult refused = runProgram(unsignedTool, {"status", "--root", root.string()}, ctl);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.errors.rfind("Error: hello rechazado: identidad no verificada: mirvaloctl-", 0), 0u)
        << refused.errors;

    // The agent's first grant sync reached the daemon under the installed team; an unsigned caller is turned away.
    const fs::path audit = daemonRoot / "daemon/audit.db";
    ASSERT_TRUE(eventually([&] {
        const auto rows = AuditStore(std::make_shared<SQLiteDatabase>(audit.string())).recent(-1);
        return !rows.empty() && rows.front().caller.rfind("team:mirvalo-local", 0) == 0;
    })) << daemon.errors() << agent.errors();
    const ProgramResult stranded
        = runProgram(MIRVALO_DAEMON_TEST_CLIENT, {socket, "request", "daemon.info", "{}"}, {});
    EXPECT_NE(stranded.output.find(R"("code":"unauthorizedClient")"), std::string::npos) << stranded.output;

    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(), 0) << agent.errors();
}

TEST_F(Install, RunsAgainKeepingKeysAndDataFailsWithoutHarmAndUninstallsExactlyWhatItWrote)
{
    const fs::path userData = machineFolder / "home/.local/share/Mirvalo/config/platform.json";
    writeFile(userData, "{}");
    // An anchors file already in place, with an anchor of its own.
    const std::string otherAnchor = Base64::encode(Ed25519PrivateKey::generate().publicKey());
    fs::create_directories(trustFile.parent_path());
    fs::permissions(trustFile.parent_path(), fs::perms(0755));
    writeFile(trustFile, R"({"anchors": [")" + otherAnchor + R"("], "note": "kept"})");
    fs::permissions(trustFile, fs::perms(0644));
    const auto before = machine();

    const ProgramResult first = install();
    ASSERT_EQ(first.status, 0) << first.output << first.errors;
    const boost::json::value anchors = MirvaloJSON::parse(readFile(trustFile));
    ASSERT_EQ(anchors.at("anchors").as_array().size(), 2u) << readFile(trustFile);
    EXPECT_EQ(anchors.at("anchors").as_array()[0].as_string(), otherAnchor);
    EXPECT_EQ(anchors.at("note").as_string(), "kept");

    // Keys 0600 in a root-only folder, never printed.
    EXPECT_EQ(fs::status(keys).permissions(), fs::perms(0700));
    for (const char* name : {"anchor.key", "team.key", "vendor.key"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::status(keys / name).permissions(), fs::perms(0600));
        std::string key = readFile(keys / name);
        key.pop_back();
        EXPECT_EQ(first.output.find(key), std::string::npos);
        EXPECT_EQ(first.errors.find(key), std::string::npos);
    }
    EXPECT_EQ(fs::status(trustFile).permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(trustFile.parent_path()).permissions(), fs::perms(0755));

    // The units are what the launch layer registers for the installed programs, enabled.
    const auto bundle = ApplicationPaths::bundleContaining(program("mirvalod"));
    ASSERT_TRUE(bundle);
    SystemdLaunchManager launch({bundle, systemd / "user", systemd / "system", "/bin/false"});
    for (const LaunchJob& job : {LaunchJob::daemon("net.kelvandor.mirvalo.daemon"),
             LaunchJob::agent("net.kelvandor.mirvalo.agentd")}) {
        SCOPED_TRACE(job.label);
        EXPECT_EQ(readFile(launch.unitPath(job)), SystemdLaunchManager::unitText(job, program(job.programName())));
        EXPECT_EQ(launch.status(job), LaunchJobStatus::enabled);
    }

    // Data written meanwhile: the daemon's seeded allowlist in the folder the installation made.
    writeFile(daemonRoot / "vendor/allowlist.json", "{}");
    const auto keysBefore = snapshot(keys);
    const std::string anchorsBefore = readFile(trustFile);
    writeFile(program("stale"), "left by the first installation");

    const ProgramResult second = install();
    ASSERT_EQ(second.status, 0) << second.output << second.errors;
    EXPECT_FALSE(fs::exists(program("stale")));
    EXPECT_TRUE(fs::exists(program("mirvalo-agentd")));
    EXPECT_EQ(snapshot(keys), keysBefore);
    EXPECT_EQ(readFile(trustFile), anchorsBefore);
    EXPECT_EQ(readFile(userData), "{}");
    EXPECT_EQ(readFile(daemonRoot / "vendor/allowlist.json"), "{}");
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(prefix)) leftovers.push_back(entry.path().filename());
    EXPECT_EQ(leftovers, std::vector<fs::path>{"Mirvalo.app"});

    // A run that fails while laying out the new copy (a team key its certificate is not for: the signing fails,
    // after every check) leaves the installation as it was.
    const auto installedMachine = machine();
    std::vector<std::string> arguments = options();
    arguments.insert(arguments.end(),
        {"--team-key", (keys / "vendor.key").string(), "--team-certificate", (keys / "team.cert").string()});
    const ProgramResult failed = run("install.sh", arguments);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.errors.find("no es de la clave"), std::string::npos) << failed.errors;
    EXPECT_EQ(machine(), installedMachine);

    const ProgramResult removed = uninstall();
    ASSERT_EQ(removed.status, 0) << removed.output << removed.errors;
    // What stays is what was there, and the folders of the daemon's data written since, with that data.
    const fs::path var = machineFolder / "var";
    std::vector<std::string> kept;
    for (const auto& [path, description] : snapshot(var))
        kept.push_back(fs::relative(path, machineFolder.path()).string());
    EXPECT_EQ(kept, (std::vector<std::string>{"var", "var/lib", "var/lib/Mirvalo", "var/lib/Mirvalo/vendor",
                        "var/lib/Mirvalo/vendor/allowlist.json"}));
    auto expected = before;
    expected.merge(snapshot(var));
    EXPECT_EQ(machine(), expected);
}

TEST_F(Install, AnchorsOrKeysOfAnotherOwnerOrModeAreRefusedAndNothingIsWritten)
{
    // Each case changes one folder or file, and puts it back.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> restore;
    };
    const fs::path trustFolder = trustFile.parent_path();
    const auto createTrust = [&] {
        fs::create_directories(trustFolder);
        fs::permissions(trustFolder, fs::perms(0755));
        if (!fs::exists(trustFile)) writeFile(trustFile, R"({"anchors": []})");
        fs::permissions(trustFile, fs::perms(0644));
    };
    const Case cases[] = {
        {"an anchors folder others can write", [&] { createTrust(); fs::permissions(trustFolder, fs::perms(0777)); },
            [&] { fs::permissions(trustFolder, fs::perms(0755)); }},
        {"an anchors file of another owner", [&] { createTrust(); ASSERT_EQ(::chown(trustFile.c_str(), 1, 1), 0); },
            [&] { ASSERT_EQ(::chown(trustFile.c_str(), 0, 0), 0); }},
        {"an anchors file of another mode", [&] { createTrust(); fs::permissions(trustFile, fs::perms(0664)); },
            [&] { fs::permissions(trustFile, fs::perms(0644)); }},
        {"a keys folder others can read", [&] { fs::create_directories(keys); fs::permissions(keys, fs::perms(0755)); },
            [&] { fs::remove_all(machineFolder / "etc"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto before = machine();
        const ProgramResult refused = install();
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.errors.find("ya existe con otro dueño o permisos"), std::string::npos) << refused.errors;
        EXPECT_EQ(machine(), before);
        c.restore();
    }
}
