/*
 * Two handlers append lines and exits under one mutex and wake the waiters, while the test thread
 * blocks in a wait with a time limit or copies out what has come so far. Each handler holds a
 * shared pointer to the collector, so the collector must come from make() before a handler is
 * asked for. Lines and exits are kept apart, and waiting for one says nothing about the other.
 */
#pragma once

// Collects what a service process hands its callbacks, for tests that wait on it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

#include "mirvalo_agentd/supervision/ServiceProcess.h"

namespace mirvalo::testsupport {

class ChildOutput : public std::enable_shared_from_this<ChildOutput> {
public:
    struct Line {
        std::string stream;
        std::string text;
        friend bool operator==(const Line&, const Line&) = default;
    };
    struct Exit {
        std::shared_ptr<ServiceProcess> process;
        // Stays -1 until a handler fills it.
        int code = -1;
        std::string threadName;
    };

    // Callbacks that feed this collector; they keep it alive themselves.
    static std::shared_ptr<ChildOutput> make() { return std::make_shared<ChildOutput>(); }

    ServiceProcess::LineHandler lineHandler()
    {
        return [self = shared_from_this()](const std::string& stream, const std::string& line) {
            std::lock_guard lock(self->mutex_);
            self->lines_.push_back({stream, line});
            self->changed_.notify_all();
        };
    }

    ServiceProcess::ExitHandler exitHandler()
    {
        return [self = shared_from_this()](const std::shared_ptr<ServiceProcess>& process, int code) {
            // Linux holds 15 bytes of thread name plus the closing zero. The name is that of the
            // calling thread, so a test can tell which thread reported.
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            std::lock_guard lock(self->mutex_);
            self->exits_.push_back({process, code, name});
            self->changed_.notify_all();
        };
    }

    // Waits (generously) for the exit report; nothing when none came.
    std::optional<Exit> waitForExit(std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex_);
        // The condition is checked before sleeping, so an exit that came before the call counts,
        // and a limit of zero is a plain poll.
        if (!changed_.wait_for(lock, limit, [this] { return !exits_.empty(); })) return std::nullopt;
        // Gives a copy of the first report; a second one shows up in exitCount() alone.
        return exits_.front();
    }

    // Waits until `count` lines have come.
    bool waitForLines(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
    }

    std::vector<Line> lines(const std::string& stream) const
    {
        std::lock_guard lock(mutex_);
        std::vector<Line> picked;
        for (const Line& line : lines_) {
            if (line.stream == stream) picked.push_back(line);
        }
        return picked;
    }

    std::vector<Line> allLines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::size_t exitCount() const
    {
        std::lock_guard lock(mutex_);
        return exits_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
    std::vector<Exit> exits_;
};

} // namespace mirvalo::testsupport
