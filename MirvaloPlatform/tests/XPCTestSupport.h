#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <cstring>

#include <gtest/gtest.h>

#include "MirvaloPlatform/XPCListener.h"

namespace mirvalo::testing {

// A listener that hands every message it receives to the test, which answers (or not) as
// the case needs.
class RecordingService {
public:
    explicit RecordingService(std::string socketPath)
        : listener_(std::move(socketPath), [this](const auto&) {
              return [this](XPCMessage message) {
                  std::lock_guard lock(mutex_);
                  messages_.push_back(std::move(message));
                  arrived_.notify_all();
              };
          })
    {
        listener_.start();
    }

    // The next message, waiting for it generously; nothing (and a failure) when none comes.
    std::optional<XPCMessage> next(std::chrono::seconds patience = std::chrono::seconds(30))
    {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, patience, [&] { return !messages_.empty(); })) {
            ADD_FAILURE() << "no message arrived";
            return std::nullopt;
        }
        XPCMessage message = std::move(messages_.front());
        messages_.pop_front();
        return message;
    }

    std::size_t waiting()
    {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

    // Answers a message with one entry.
    static void answer(const XPCMessage& message, const std::string& key, const std::string& value)
    {
        auto reply = message.createReply();
        ASSERT_TRUE(reply);
        reply->dictionary.setData(key, value);
        message.remoteConnection()->send(*reply);
    }

    XPCListener& listener() { return listener_; }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<XPCMessage> messages_;
    XPCListener listener_;
};

inline sockaddr_un socketAddress(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A bare socket connected to `path`; -1 when nothing listens.
inline int connectRaw(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socketAddress(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A bare listening socket at `path`, for services that misbehave on purpose.
inline int listenRaw(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socketAddress(path);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline XPCDictionary dictionaryOf(std::initializer_list<std::pair<const std::string, std::string>> entries)
{
    XPCDictionary dictionary;
    for (const auto& [key, value] : entries) dictionary.setData(key, value);
    return dictionary;
}

} // namespace mirvalo::testing
