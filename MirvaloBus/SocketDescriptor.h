#pragma once

#include <utility>

namespace mirvalo {

// Owns one open descriptor and closes it when released, unless it was handed on with
// release(). Move-only.
class SocketDescriptor {
public:
    SocketDescriptor() noexcept = default;
    explicit SocketDescriptor(int fd) noexcept : fd_(fd) {}
    SocketDescriptor(SocketDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SocketDescriptor& operator=(SocketDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    SocketDescriptor(const SocketDescriptor&) = delete;
    SocketDescriptor& operator=(const SocketDescriptor&) = delete;
    ~SocketDescriptor() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Hands the descriptor on; this object no longer closes it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and holds `fd` instead.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

} // namespace mirvalo
