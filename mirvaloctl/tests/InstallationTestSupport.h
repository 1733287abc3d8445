#pragma once

// What the tests of the installation commands share: a temporary data root, the
// fake launch layer's folder with its "launchctl" hook, and copies of the real
// tool inside an application bundle.

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "mirvaloctl/tests/CtlTestSupport.h"
#include "tests/support/JSONText.h"

namespace mirvalo::testsupport {

struct InstallationFixture {
    TemporaryFolder folder {"ctl-install"};
    std::filesystem::path root = folder / "root";
    std::filesystem::path launchFolder = folder / "launch";

    InstallationFixture()
    {
        std::filesystem::create_directories(root / "run");
        std::filesystem::create_directories(launchFolder);
    }

    std::string rootText() const { return root.string(); }
    std::string file(const std::string& relative) const { return (root / relative).string(); }

    // A copy of the tool in "<folder>/<bundle>/Contents/MacOS", so that it runs
    // from that bundle.
    std::string appTool(const std::string& bundle = "X.app") const
    {
        const std::filesystem::path copy = folder / bundle / "Contents/MacOS/mirvaloctl";
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy_file(MIRVALOCTL, copy, std::filesystem::copy_options::overwrite_existing);
        return copy.string();
    }

    // The fake layer's "launchctl": `kickstart` and `bootout` run the given shell
    // lines.
    void hooks(const std::string& kickstart, const std::string& bootout) const
    {
        const std::filesystem::path program = launchFolder / "launchctl";
        writeFile(program,
            "#!/bin/sh\ncase \"$1\" in\nkickstart)\n" + kickstart + "\n;;\nbootout)\n" + bootout + "\n;;\nesac\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    }
    void kickstartHook(const std::string& lines) const { hooks(lines, "exit 0"); }
    void bootoutHook(const std::string& lines) const { hooks("exit 0", lines); }

    Environment environment(const Environment& extra = {}) const
    {
        Environment environment = ctlEnvironment();
        environment["MIRVALO_LAUNCH_FAKE_DIR"] = launchFolder.string();
        for (const auto& [name, value] : extra) environment[name] = value;
        return environment;
    }

    ProgramResult runTool(
        const std::vector<std::string>& arguments, const std::string& tool = MIRVALOCTL, const Environment& extra = {})
    {
        return runProgram(tool, arguments, environment(extra));
    }

    // The fake layer's calls, in order.
    std::vector<std::string> calls() const
    {
        const auto log = launchFolder / "calls.log";
        return std::filesystem::exists(log) ? linesOf(readFile(log)) : std::vector<std::string> {};
    }
    static std::string target(const std::string& label) { return "gui/" + std::to_string(::getuid()) + "/" + label; }
};

} // namespace mirvalo::testsupport
