#pragma once

// A program left running while a test watches it: its standard output and error go to files
// that the test reads as they grow; the test signals it and waits for its end. Killed and
// reaped at the end of the test when it still runs.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloPlatform/ProcessHandle.h"
#include "MirvaloPlatform/ProcessLauncher.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

// Waits generously: the tests run under sanitizers on busy machines.
inline constexpr std::chrono::seconds patience{60};

inline std::string readIfPresent(const std::filesystem::path& path)
{
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return {};
    try {
        return readFile(path);
    } catch (const std::exception&) {
        return {};
    }
}

class RunningProgram {
public:
    // `arguments` come after the program name. With `stderrFD` the program's standard error
    // goes there instead of to the capture file.
    RunningProgram(const std::string& program, const std::vector<std::string>& arguments,
        const Environment& environment, const std::filesystem::path& workingDirectory,
        std::optional<int> stderrFD = std::nullopt)
    {
        FileDescriptor out(::open((captures_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        FileDescriptor err(::open((captures_ / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        if (!out || !err) throw std::runtime_error("capture files");
        LaunchRequest request{
            .executable = program, .arguments = arguments, .environment = testsupport::withSanitizerOptions(environment)};
        request.workingDirectory = workingDirectory.string();
        request.stdoutFD = out.get();
        request.stderrFD = stderrFD.value_or(err.get());
        const LaunchResult launched = ProcessLauncher::launch(request);
        if (launched.error != 0) throw std::runtime_error("cannot start " + program);
        handle_ = ProcessHandle::open(launched.pid);
        if (!handle_) throw std::runtime_error("no handle on " + program);
    }
    ~RunningProgram()
    {
        if (!status_) {
            handle_->sendSignal(SIGKILL);
            handle_->reap();
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return handle_->pid(); }
    std::string output() const { return readIfPresent(captures_ / "out"); }
    std::string errors() const { return readIfPresent(captures_ / "err"); }

    // True once `text` shows up on standard error.
    bool waitForError(const std::string& text, std::chrono::milliseconds timeout = patience) const
    {
        return eventually([&] { return errors().find(text) != std::string::npos; }, timeout);
    }

    bool signal(int number) const { return handle_->sendSignal(number); }
    // Signals the process group that the program leads (as a terminal's Ctrl-C does).
    bool signalGroup(int number) const { return ::kill(-pid(), number) == 0; }

    // The exit code (128 plus the signal that ended it), or nothing when the program is still
    // running after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = patience)
    {
        if (!status_ && handle_->waitForEnd(timeout)) status_ = handle_->reap().value_or(-1);
        return status_;
    }

private:
    TemporaryFolder captures_;
    std::optional<ProcessHandle> handle_;
    std::optional<int> status_;
};

// How many times `text` occurs in `haystack`.
inline std::size_t occurrences(const std::string& haystack, const std::string& text)
{
    std::size_t count = 0;
    for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
    return count;
}

} // namespace mirvalo::testsupport
