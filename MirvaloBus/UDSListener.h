#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "MirvaloBus/PeerCredentials.h"
#include "MirvaloBus/SocketDescriptor.h"
#include "MirvaloBus/SocketError.h"
#include "MirvaloRuntime/AsyncStream.h"
#include "MirvaloRuntime/Logger.h"

namespace mirvalo {

// The listening Unix-domain stream socket of the bus server, with a blocking accept thread
// ("mirvalo-bus-acc") that hands every accepted connection to an asynchronous stream.
//
// The socket and every accepted descriptor are close-on-exec, so the service programs this
// process starts inherit none of them. Who may connect follows from the folder holding the
// socket file; no mode or owner is set on it.
class UDSListener {
public:
    using ListenerError = SocketError; // pathTooLong or syscallFailed ("socket", "bind", "listen")

    // One accepted connection. The receiver owns the descriptor; one that is never taken
    // out (the stream ended, or its reader stopped) is closed with the value.
    struct Accepted {
        SocketDescriptor fd;
        std::optional<PeerCredentials> credentials; // absent when the query failed
    };

    // How the accept thread accepts one connection: the new descriptor, or -1 with errno
    // set. Tests replace it to inject failures; the default is accept4 with SOCK_CLOEXEC.
    using AcceptCall = std::function<int(int listeningFd)>;

    // Opens the listener: refuses a path of 104 bytes or more before creating anything,
    // removes whatever file is at the path (a stale socket of an earlier run), binds and
    // listens with a backlog of 4096. Throws ListenerError; on failure nothing is left open
    // and the path is removed.
    explicit UDSListener(std::string path, Logger logger = defaultLogger(), AcceptCall acceptCall = {});
    ~UDSListener(); // shutdown()

    UDSListener(const UDSListener&) = delete;
    UDSListener& operator=(const UDSListener&) = delete;

    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_; }
    bool isClosed() const;

    // Starts an accept thread and returns the stream it feeds. The thread retries at once
    // after EINTR, ECONNABORTED and EPROTO; after EMFILE, ENFILE, ENOBUFS or ENOMEM it logs
    // a warning and tries again about 100 ms later; any other failure, and the shutdown,
    // end it and finish the stream. On a closed listener the stream is already finished.
    AsyncStream<Accepted> connections();

    // Idempotent: stops accepting (ending an accept that is blocked at that moment), joins
    // the accept threads, closes the socket and removes the socket file, if the file at the
    // path is still the one this listener bound.
    void shutdown();

    static Logger defaultLogger();

private:
    void acceptLoop(AsyncStream<Accepted>::Producer producer);
    // Waits up to `delay` unless the listener closes meanwhile; true while open.
    bool pauseUnlessClosed(std::chrono::milliseconds delay);

    int fd_ = -1;
    std::string path_;
    Logger logger_;
    AcceptCall acceptCall_;
    dev_t device_ = 0; // identity of the socket file this listener bound
    ino_t inode_ = 0;

    mutable std::mutex stateLock_; // guards closed_ and threads_
    std::condition_variable wake_;
    bool closed_ = false;
    std::vector<std::thread> threads_;
};

} // namespace mirvalo
