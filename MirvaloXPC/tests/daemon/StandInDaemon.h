#pragma once

// The stand-in daemon (XPCTestDaemon.cpp) as a program a test starts, ends and scripts, on one socket path:
// the same path serves every start, as the real daemon's name does. The test that includes this names the
// program in MIRVALO_XPC_TEST_DAEMON.

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MirvaloProtocol/MirvaloJSON.h"
#include "tests/integration/RunningProgram.h"
#include "tests/support/TemporaryFolder.h"

namespace mirvalo::testsupport {

class StandInDaemon {
public:
    explicit StandInDaemon(std::filesystem::path socket) : socket_(std::move(socket)) {}

    const std::filesystem::path& socket() const { return socket_; }

    // Starts it and waits until it accepts clients; with `connectionsPerUser`, one user may hold that many
    // connections open at once.
    void start(std::optional<unsigned> connectionsPerUser = std::nullopt)
    {
        std::vector<std::string> arguments{socket_.string()};
        if (connectionsPerUser) arguments.push_back(std::to_string(*connectionsPerUser));
        program_ = std::make_unique<RunningProgram>(MIRVALO_XPC_TEST_DAEMON, arguments, Environment{},
            socket_.parent_path());
        ASSERT_TRUE(eventually([&] { return program_->output() == "listo\n"; })) << program_->errors();
    }

    // Ends it at once, as a crash would: its socket file stays behind.
    void kill()
    {
        if (!program_) return;
        program_->signal(SIGKILL);
        program_->waitForExit();
        program_.reset();
    }

    // How it takes "daemon.grants.sync" from now on: "accept", "refuse", "refuseBare" or "silent".
    void answerSyncWith(const std::string& mode) const { writeFile(socket_.string() + ".sync", mode); }

    // How it takes "daemon.info" from now on: "ok", "refused" or "silent".
    void answerInfoWith(const std::string& mode) const { writeFile(socket_.string() + ".info", mode); }

    // Every request so far, in order: {"connection", "request", "answer"?}.
    std::vector<JSONValue> requests() const
    {
        std::vector<JSONValue> lines;
        const std::string all = readIfPresent(socket_.string() + ".requests");
        for (std::size_t at = 0, end; (end = all.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(MirvaloJSON::decode(all.substr(at, end - at)));
        return lines;
    }

    // The requests for `op`, in order.
    std::vector<JSONValue> requestsFor(const std::string& op) const
    {
        std::vector<JSONValue> found;
        for (JSONValue& line : requests()) {
            const JSONValue* name = line.find("request") ? line.find("request")->find("op") : nullptr;
            if (name && name->stringValue() && *name->stringValue() == op) found.push_back(std::move(line));
        }
        return found;
    }

private:
    std::filesystem::path socket_;
    std::unique_ptr<RunningProgram> program_;
};

} // namespace mirvalo::testsupport
