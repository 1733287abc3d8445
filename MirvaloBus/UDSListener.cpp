/*
 * Opens a Unix-domain listening socket and turns blocking accepts into items of an asynchronous
 * stream. The constructor binds and listens before any thread exists; each connections() call on
 * an open listener then starts its own accept thread, which feeds one stream and finishes it on
 * shutdown or a lasting error. stateLock_ guards the closed flag and the thread list. shutdown()
 * closes the descriptor only after joining the threads, so no accept loop can use a number the
 * kernel has reissued.
 */
#include "MirvaloBus/UDSListener.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "MirvaloPlatform/SystemError.h"

namespace mirvalo {

namespace {

// Linux refuses a non-blocking connect at once (EAGAIN) while the queue of connections not yet
// accepted is full, so this queue bounds how many clients may arrive at once; the kernel caps it
// at net.core.somaxconn.
constexpr int backlog = 4096;
// The warning in acceptLoop spells out 100 ms as text, so the two change together.
constexpr auto resourceRetryDelay = std::chrono::milliseconds(100);

int acceptCloseOnExec(int listeningFd)
{
    return ::accept4(listeningFd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool isRetriedAtOnce(int error)
{
    return error == EINTR || error == ECONNABORTED || error == EPROTO;
}

bool isShortOfResources(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

Logger UDSListener::defaultLogger()
{
    return Logger("net.kelvandor.mirvalo.bus", "MirvaloBus");
}

UDSListener::UDSListener(std::string path, Logger logger, AcceptCall acceptCall)
    : path_(std::move(path)), logger_(std::move(logger)),
      acceptCall_(acceptCall ? std::move(acceptCall) : AcceptCall(acceptCloseOnExec))
{
    if (path_.size() > maxSocketPathBytes) {
        throw SocketError::pathTooLong(path_);
    }
    SocketDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        throw SocketError::syscallFailed("socket", errno);
    }
    ::unlink(path_.c_str());

    // Zero-filled, which supplies the terminator that the copy below leaves out: a 103-byte path
    // ends at index 102 and index 103 stays zero.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    auto fail = [&](const char* call) {
        // Saved first, because the close and the unlink may overwrite errno.
        const int error = errno;
        socket.reset();
        ::unlink(path_.c_str());
        return SocketError::syscallFailed(call, error);
    };
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw fail("bind");
    }
    if (::listen(socket.get(), backlog) != 0) {
        throw fail("listen");
    }
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0) {
        device_ = status.st_dev;
        inode_ = status.st_ino;
    }
    // Ownership passes on last: a constructor that throws never runs ~UDSListener, so until here
    // the local object has to do the closing.
    fd_ = socket.release();
}

UDSListener::~UDSListener()
{
    shutdown();
}

bool UDSListener::isClosed() const
{
    std::lock_guard lock(stateLock_);
    return closed_;
}

AsyncStream<UDSListener::Accepted> UDSListener::connections()
{
    auto [stream, producer] = AsyncStream<Accepted>::make();
    // Held over both the check and the insertion: a concurrent shutdown() either finds this thread
    // in the list and joins it, or has already set closed_.
    std::lock_guard lock(stateLock_);
    if (closed_) {
        producer.finish();
        return std::move(stream);
    }
    threads_.emplace_back([this, producer = std::move(producer)]() mutable { acceptLoop(std::move(producer)); });
    return std::move(stream);
}

void UDSListener::acceptLoop(AsyncStream<Accepted>::Producer producer)
{
    ::pthread_setname_np(::pthread_self(), "mirvalo-bus-acc");
    for (;;) {
        if (isClosed()) {
            break;
        }
        const int fd = acceptCall_(fd_);
        if (fd < 0) {
            const int error = errno;
            // Checked before the error is sorted, so the failure that shutdown() provokes ends the
            // loop without a warning or a retry.
            if (isClosed()) {
                break;
            }
            if (isRetriedAtOnce(error)) {
                continue;
            }
            if (isShortOfResources(error)) {
                logger_.warning(fmt::format("accept falló: errno {} ({}); se reintenta en 100 ms", error,
                                    systemErrorText(error)),
                    {{"socket", path_}});
                if (!pauseUnlessClosed(resourceRetryDelay)) {
                    break;
                }
                continue;
            }
            break;
        }
        Accepted accepted{SocketDescriptor(fd), PeerCredentials::query(fd)};
        producer.push(std::move(accepted)); // refused once the reader stopped: the value closes it
    }
    producer.finish();
}

bool UDSListener::pauseUnlessClosed(std::chrono::milliseconds delay)
{
    std::unique_lock lock(stateLock_);
    // wait_for returns the predicate's value, so true means closed; the predicate also covers a
    // close that came before the wait, and spurious wake-ups.
    return !wake_.wait_for(lock, delay, [this] { return closed_; });
}

void UDSListener::shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(stateLock_);
        if (closed_) {
            return;
        }
        closed_ = true;
        // Taken out so that the joins run unlocked: accept threads need stateLock_ in isClosed(),
        // and joining them while holding it would deadlock.
        threads.swap(threads_);
    }
    wake_.notify_all();
    // close() alone does not end an accept() blocked in another thread; shutdown() does.
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& thread : threads) {
        thread.join();
    }
    // The file may meanwhile belong to another listener opened on the same path.
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
    ::close(fd_);
}

} // namespace mirvalo
