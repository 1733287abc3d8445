/*
 * Sends messages to a service over a Unix stream socket and matches replies to blocked callers by
 * frame id. A send gets the current link from `liveLink()`, which connects on demand and lets one
 * caller at a time do so, registers its `Pending` and writes the frame; the link's reader thread
 * fills in the reply and wakes the caller. `mutex_` guards the state, the current link and the
 * pending maps, and `changed_` announces their changes. Ending a link takes two steps in order:
 * `endLink()` under the mutex fails the waiting callers and shuts the socket down, then `retire()`
 * joins the reader with the mutex released.
 */
#include "MirvaloPlatform/XPCConnection.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "MirvaloPlatform/XPCEndpoint.h"
#include "MirvaloPlatform/XPCFrame.h"

namespace mirvalo {

// One request waiting for its reply; it lives on the waiting caller's stack.
struct XPCConnection::Pending {
    // Written under the connection's mutex. When `done` is set, one of `reply` and `failure` holds
    // the outcome.
    std::optional<XPCDictionary> reply;
    std::optional<XPCError> failure;
    bool done = false;
};

// One connected socket and the thread that reads its replies. The descriptor is closed
// only when the last holder lets go, after the reader has been joined, so no thread ever
// writes to a descriptor number that was reused.
struct XPCConnection::Link {
    explicit Link(int socket) : fd(socket) {}
    ~Link() { ::close(fd); }

    const int fd;
    std::thread reader;
    std::timed_mutex writing;                  // one frame at a time
    bool ended = false;                        // under the connection's mutex
    std::map<std::uint64_t, Pending*> pending; // under the connection's mutex
};

namespace {

// Either an open descriptor, which the receiver must close, or -1 with the failure.
struct Attempt {
    int fd = -1;
    std::optional<XPCError> failure;
};

// Reports failures in the result instead of throwing them, so that `liveLink()` can retake its
// lock and settle the state first.
Attempt connectTo(const std::string& serviceName, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::string path;
    try {
        path = XPCEndpoint::socketPath(serviceName);
    } catch (const XPCError& error) {
        return {-1, error};
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {-1, XPCError::connectionInvalid("socket falló: " + describeErrno(errno))};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // A listener whose queue is full keeps connect() waiting; the deadline bounds that.
    if (deadline) {
        // A zero timeout would mean no limit at all, so a deadline that is near or past still
        // gives 1000 µs. With 2.5 s left the limit becomes 2 s and 500000 µs.
        const auto left = std::max(std::chrono::ceil<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now()),
                                   std::chrono::microseconds(1000));
        timeval limit{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Kept before `close()`, which may overwrite `errno`.
        const int error = errno;
        ::close(fd);
        // On this blocking socket EAGAIN means that the send timeout ran out.
        if (error == EAGAIN) return {-1, XPCError::timedOut()};
        if (error == ENOENT || error == ECONNREFUSED) return {-1, XPCError::connectionInvalid("nadie escucha en " + path)};
        return {-1, XPCError::connectionInvalid("connect(" + path + ") falló: " + describeErrno(error))};
    }
    if (deadline) {
        // Zero lifts the limit again; otherwise it would go on applying to the frames written
        // later, which carry deadlines of their own.
        const timeval none{};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    }
    return {fd, std::nullopt};
}

} // namespace

XPCConnection::XPCConnection(std::string serviceName) : serviceName_(std::move(serviceName)) {}

// The reader uses `this`, so it has to be joined before the members go away.
XPCConnection::~XPCConnection()
{
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        link = std::move(link_);
        if (link) endLink(*link, XPCError::connectionInvalid("conexión cancelada"));
    }
    if (link) retire(std::move(link));
}

void XPCConnection::cancel()
{
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        // A connection that was already invalid keeps its first reason. The state is set before
        // the callers are woken, so those waiting in `liveLink()` find it invalid and throw.
        if (state_ != State::invalid) {
            state_ = State::invalid;
            invalidReason_ = "conexión cancelada";
        }
        link = std::move(link_);
        if (link) endLink(*link, XPCError::connectionInvalid(invalidReason_));
        changed_.notify_all();
    }
    if (link) retire(std::move(link));
}

XPCDictionary XPCConnection::sendMessageWithReplySync(const XPCDictionary& message, std::optional<Timeout> timeout)
{
    // One deadline covers connecting, writing and waiting: with a timeout of 5 s, 3 s spent
    // connecting leave 2 s for the rest.
    Deadline deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    Pending pending;
    const std::shared_ptr<Link> link = send(message, &pending, deadline);
    std::unique_lock lock(mutex_);
    // The reply may be there before the wait starts; the predicate is tested first, so that
    // wake-up is not lost.
    const auto done = [&] { return pending.done; };
    if (!deadline) {
        changed_.wait(lock, done);
    } else if (!changed_.wait_until(lock, *deadline, done)) {
        // A reply that comes later finds no request and is dropped.
        std::erase_if(link->pending, [&](const auto& entry) { return entry.second == &pending; });
        throw XPCError::timedOut();
    }
    if (pending.failure) throw *pending.failure;
    return std::move(*pending.reply);
}

void XPCConnection::sendMessage(const XPCDictionary& message)
{
    // Returns once the frame is written. Having no deadline, it may block while connecting or
    // while the socket has no room.
    send(message, nullptr, std::nullopt);
}

// Registers `pending`, if there is one, and writes one frame. The returned link keeps the
// descriptor open for as long as the caller holds it.
std::shared_ptr<XPCConnection::Link> XPCConnection::send(const XPCDictionary& message, Pending* pending, Deadline deadline)
{
    // A message too large to send fails before anything else happens.
    std::string frame = XPCFrame::encode(pending ? XPCFrame::Kind::request : XPCFrame::Kind::message, 0, message);

    std::unique_lock lock(mutex_);
    std::shared_ptr<Link> link = liveLink(lock, deadline);
    const std::uint64_t id = nextId_++;
    // Registered before the frame goes out, since the reply can reach the reader before
    // `writeAll()` returns and would be dropped as unknown.
    if (pending) link->pending.emplace(id, pending);
    lock.unlock();
    XPCFrame::setId(frame, id);

    // Writers have a lock of their own, so one blocked on a full socket does not keep the reader
    // from delivering replies under `mutex_`.
    std::unique_lock writing(link->writing, std::defer_lock);
    if (!deadline) {
        writing.lock();
    } else if (!writing.try_lock_until(*deadline)) {
        lock.lock();
        // Does nothing for a one-way message, which has no entry.
        link->pending.erase(id);
        throw XPCError::timedOut();
    }
    const XPCFrame::WriteOutcome outcome = XPCFrame::writeAll(link->fd, frame, deadline);
    writing.unlock();

    switch (outcome.result) {
    case XPCFrame::WriteResult::written: return link;
    case XPCFrame::WriteResult::timedOut:
        lock.lock();
        // Removed before `endLink()`, so this caller reports its timeout while the others waiting
        // on the link are interrupted. If no byte was written, the link stays in use.
        link->pending.erase(id);
        // Half a frame on the socket spoils the stream for every later frame.
        if (outcome.written > 0) endLink(*link, XPCError::connectionInterrupted());
        throw XPCError::timedOut();
    case XPCFrame::WriteResult::failed: break;
    }
    lock.lock();
    // Does nothing if the link has already ended; the failure stored then, a cancellation for
    // example, is the one thrown below.
    endLink(*link, XPCError::connectionInterrupted());
    if (pending && pending->failure) throw *pending->failure;
    if (state_ == State::invalid) throw XPCError::connectionInvalid(invalidReason_);
    throw XPCError::connectionInterrupted();
}

// Called with `lock` held and returns with it held, but releases it while waiting or connecting,
// so the caller must not rely on what it read before. The loop looks at the state afresh after
// each such gap.
std::shared_ptr<XPCConnection::Link> XPCConnection::liveLink(std::unique_lock<std::mutex>& lock, Deadline deadline)
{
    for (;;) {
        switch (state_) {
        case State::invalid: throw XPCError::connectionInvalid(invalidReason_);
        case State::connected: return link_;
        case State::idle:
        case State::interrupted: break;
        }
        if (connecting_) {
            // Another request is connecting; its outcome is ours too.
            if (!deadline)
                changed_.wait(lock);
            else if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout && connecting_)
                throw XPCError::timedOut();
            continue;
        }
        connecting_ = true;
        // Decides what a failed attempt means: the first connection failing makes the object
        // invalid for good, a later one failing is an interruption and the next send tries again.
        const bool first = state_ == State::idle;
        std::shared_ptr<Link> old = std::move(link_);
        // Connecting may block, and the old reader needs the mutex to finish, so joining it with
        // the lock held would deadlock.
        lock.unlock();
        if (old) retire(std::move(old));
        Attempt attempt = connectTo(serviceName_, deadline);
        std::shared_ptr<Link> link;
        if (attempt.fd >= 0) {
            // From here the link owns the descriptor and closes it, also when the thread cannot be
            // started.
            link = std::make_shared<Link>(attempt.fd);
            try {
                // The thread gets a bare pointer: a shared one could make it the last holder,
                // destroying its own `std::thread` while still running.
                link->reader = std::thread([this, raw = link.get()] { readReplies(raw); });
            } catch (...) {
                lock.lock();
                // Gives up the claim to connect; otherwise the waiting callers would wait for an
                // attempt nobody is making.
                connecting_ = false;
                changed_.notify_all();
                throw;
            }
        }
        lock.lock();
        connecting_ = false;
        // The woken callers need the mutex, so they do not run before the state below is settled.
        changed_.notify_all();
        if (state_ == State::invalid) {
            // Cancelled while connecting.
            if (link) {
                // This link was never stored in `link_`, so `cancel()` could not end it. The next
                // turn of the loop throws the reason.
                endLink(*link, XPCError::connectionInvalid(invalidReason_));
                lock.unlock();
                retire(std::move(link));
                lock.lock();
            }
            continue;
        }
        if (attempt.failure) {
            // A timeout says nothing about the service, so the state stays as it was and a later
            // request may connect again.
            if (attempt.failure->kind() == XPCError::Kind::timedOut) throw *attempt.failure;
            if (!first) throw XPCError::connectionInterrupted();
            state_ = State::invalid;
            invalidReason_ = attempt.failure->detail();
            throw *attempt.failure;
        }
        link_ = std::move(link);
        state_ = State::connected;
        return link_;
    }
}

// Body of a link's reader thread. It ends when the stream closes, fails or cannot be parsed, and
// then fails the callers still waiting.
void XPCConnection::readReplies(Link* link)
{
    ::pthread_setname_np(::pthread_self(), "mirvalo-xpc-rd");
    XPCFrame::Assembler assembler;
    std::vector<char> buffer(65536);
    bool broken = false;
    while (!broken) {
        const long n = XPCFrame::receive(link->fd, buffer.data(), buffer.size(), false, nullptr);
        if (n <= 0) break;
        assembler.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)), std::nullopt);
        XPCFrame::Frame frame;
        XPCCredentials sender;
        // One read may bring several frames or part of one; complete frames are taken out until
        // more bytes are needed.
        for (;;) {
            const XPCFrame::Assembler::Status status = assembler.next(frame, sender);
            if (status == XPCFrame::Assembler::Status::needMore) break;
            if (status == XPCFrame::Assembler::Status::broken) {
                broken = true;
                break;
            }
            if (frame.kind != XPCFrame::Kind::reply) continue; // services send nothing else here
            std::lock_guard lock(mutex_);
            const auto found = link->pending.find(frame.id);
            if (found == link->pending.end()) continue; // its caller stopped waiting
            found->second->reply = std::move(frame.dictionary);
            found->second->done = true;
            // Erased under the same lock that sets `done`: the caller may return as soon as it is
            // released, and its `Pending` goes with it.
            link->pending.erase(found);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // After a cancellation the link has already ended, and this leaves the stored failures alone.
    endLink(*link, XPCError::connectionInterrupted());
}

// Needs `mutex_` held. The first call decides the failure and later ones do nothing. It shuts the
// socket down without closing it, because the reader or a writer may still be using the
// descriptor.
void XPCConnection::endLink(Link& link, const XPCError& failure)
{
    if (link.ended) return;
    link.ended = true;
    for (auto& [id, pending] : link.pending) {
        pending->failure = failure;
        pending->done = true;
    }
    link.pending.clear();
    // A link that has been replaced or moved out of `link_` must not change the state of the
    // connection.
    if (link_.get() == &link && state_ == State::connected) state_ = State::interrupted;
    // Wakes the reader and any writer waiting for room.
    ::shutdown(link.fd, SHUT_RDWR);
    changed_.notify_all();
}

// Must be called without `mutex_`, which the reader takes before it ends, and not from the reader
// itself. The descriptor closes when the last holder, perhaps a sender still writing, lets go.
void XPCConnection::retire(std::shared_ptr<Link> link)
{
    if (link->reader.joinable()) link->reader.join();
}

} // namespace mirvalo
