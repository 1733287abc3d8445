#pragma once

// Runs a program to its end and keeps what a user would see: exit status, standard output
// and standard error.

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "MirvaloPlatform/SystemError.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

struct ProgramRun {
    int status = -1; // the exit status, or 128 plus the signal that ended it
    std::string output;
    std::string errors;
};

// `arguments` come after the program name.
inline ProgramRun runToEnd(const std::string& program, const std::vector<std::string>& arguments,
    const Environment& environment, const std::optional<std::filesystem::path>& workingDirectory = std::nullopt)
{
    TemporaryFolder captures;
    auto capture = [&](const char* name) {
        FileDescriptor fd(::open((captures / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!fd) throw std::runtime_error("capture file");
        return fd;
    };
    FileDescriptor out = capture("out");
    FileDescriptor err = capture("err");
    LaunchRequest request{.executable = program, .arguments = arguments, .environment = environment};
    if (workingDirectory) request.workingDirectory = workingDirectory->string();
    request.stdoutFD = out.get();
    request.stderrFD = err.get();
    const LaunchResult launched = ProcessLauncher::launch(request);
    if (launched.error != 0) throw std::runtime_error("cannot start " + program);
    auto handle = ProcessHandle::open(launched.pid);
    ProgramRun run;
    run.status = handle->reap().value_or(-1);
    run.output = readFile(captures / "out");
    run.errors = readFile(captures / "err");
    return run;
}

} // namespace mirvalo::testsupport
