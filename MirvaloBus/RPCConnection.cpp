/*
 * Runs both directions of a JSON-RPC conversation over one set of tables guarded by mutex_. An
 * outgoing request is entered in pending_ and deadlines_ before its frame is sent; whoever takes
 * the entry out first, be it the answer, the timer, a failed send or the close, decides its
 * outcome. An inbound frame is decoded and then becomes a dispatched handler, a delivered
 * notification or a finished wait. Waits are completed and handlers started with mutex_ released,
 * since either can run code that calls back in. The object must be owned by a shared_ptr, because
 * timers and hooks refer to it weakly.
 */
#include "MirvaloBus/RPCConnection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "MirvaloBus/FailureText.h"
#include "MirvaloRuntime/BlockingPool.h"
#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/OneShot.h"

namespace mirvalo {

namespace asio = boost::asio;

namespace {

// The error a failed handler is answered with.
JSONRPCError answerFor(const std::exception_ptr& failure, bool cancelled)
{
    // Rethrowing gives access to the type behind the exception_ptr. A JSONRPCError is returned
    // even for a cancelled request, so a handler can choose its own answer to cancellation.
    try {
        std::rethrow_exception(failure);
    } catch (const JSONRPCError& error) {
        return error;
    } catch (...) {
    }
    if (cancelled) {
        return JSONRPCError(RPCErrorCode::internalError, "cancelado");
    }
    return JSONRPCError(RPCErrorCode::internalError, failureText(failure));
}

} // namespace

RPCConnection::ConnectionError::ConnectionError(Kind kind, std::string method, std::string description)
    : Error(std::move(description)), kind_(kind), method_(std::move(method))
{
}

RPCConnection::ConnectionError RPCConnection::ConnectionError::timeout(std::string method)
{
    // Built in a statement of its own because the next one moves method away.
    std::string description = "timeout(method: \"" + method + "\")";
    return ConnectionError(Kind::timeout, std::move(method), std::move(description));
}

RPCConnection::ConnectionError RPCConnection::ConnectionError::closed()
{
    return ConnectionError(Kind::closed, {}, "closed");
}

// One outgoing request waiting for its answer.
struct RPCConnection::Pending {
    // Completed by whoever removed this entry from pending_, after the lock is released.
    OneShot<JSONValue> outcome;
    std::string method;
    // This request's own place in deadlines_, so that an answer erases just that entry even when
    // several requests share a time point. Multimap iterators stay valid while other entries come
    // and go.
    std::multimap<Clock::time_point, JSONRPCID>::iterator deadline;
};

// The one timer of the endpoint's time-outs, touched only under the endpoint's lock.
struct RPCConnection::DeadlineTimer {
    explicit DeadlineTimer(const Strand& strand) : timer(strand) {}
    asio::steady_timer timer;
    // The time the timer is set for; empty while no wait is armed.
    std::optional<Clock::time_point> armedFor;
    std::uint64_t generation = 0; // tells a stale expiry from the current one
};

// One incoming request being handled. Its dispatch holds it until its last frame is gone,
// so the signal outlives what it cancels. Used on the endpoint's strand only.
struct RPCConnection::InFlight {
    asio::cancellation_signal signal;
    // Set on the strand once the handler is over; cancelSoon() then leaves the signal alone.
    bool done = false;
};

std::shared_ptr<RPCConnection> RPCConnection::make(SendFrame sendFrame, Strand strand, TrySendFrame trySendFrame)
{
    return std::shared_ptr<RPCConnection>(
        new RPCConnection(std::move(sendFrame), std::move(strand), std::move(trySendFrame)));
}

// timer_ is built from the member strand_, since the parameter has been moved from by then. This
// relies on strand_ being declared before timer_ in the class.
RPCConnection::RPCConnection(SendFrame sendFrame, Strand strand, TrySendFrame trySendFrame)
    : sendFrame_(std::move(sendFrame)), trySendFrame_(std::move(trySendFrame)), strand_(std::move(strand)),
      timer_(std::make_unique<DeadlineTimer>(strand_))
{
}

// Defined here because destroying the unique_ptr needs the complete DeadlineTimer.
RPCConnection::~RPCConnection() = default;

std::int64_t RPCConnection::malformedFrames() const
{
    std::lock_guard lock(mutex_);
    return malformedFrames_;
}

void RPCConnection::registerHandler(std::string method, Handler handler)
{
    // Held by shared pointer so that a dispatch can keep its handler while another one replaces it
    // in the table.
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(mutex_);
    handlers_.insert_or_assign(std::move(method), std::move(shared));
}

void RPCConnection::setFallbackHandler(Handler handler)
{
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(mutex_);
    fallbackHandler_ = std::move(shared);
}

bool RPCConnection::isClosed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t RPCConnection::inFlightCount() const
{
    std::lock_guard lock(mutex_);
    return inFlight_.size();
}

RPCConnection::NotificationStream RPCConnection::notifications()
{
    auto [stream, producer] = NotificationStream::make();
    std::uint64_t id = 0;
    {
        // Handing over the held notifications and adding the subscriber happen under one lock, so
        // deliver() cannot slip one in between, where it would be lost or out of order.
        std::lock_guard lock(mutex_);
        for (auto& notification : bufferedNotifications_) {
            producer.push(std::move(notification));
        }
        bufferedNotifications_.clear();
        // No entry is made after the close: closeConnection() has already emptied subscribers_, so
        // nothing would finish this stream later.
        if (closed_) {
            producer.finish();
            return std::move(stream);
        }
        id = ++lastSubscriptionId_;
        subscribers_.emplace(id, producer);
    }
    // Outside the lock: the hook runs at once when the stream has already ended.
    producer.onTermination([weak = weak_from_this(), id](StreamEnd) {
        if (auto self = weak.lock()) {
            self->removeSubscriber(id);
        }
    });
    return std::move(stream);
}

void RPCConnection::removeSubscriber(std::uint64_t id)
{
    // Declared before the lock and therefore destroyed after it, so the producer is let go with
    // mutex_ released.
    std::optional<NotificationStream::Producer> removed;
    std::lock_guard lock(mutex_);
    if (auto found = subscribers_.find(id); found != subscribers_.end()) {
        removed.emplace(std::move(found->second));
        subscribers_.erase(found);
    }
}

Awaitable<JSONValue> RPCConnection::request(std::string method, Params params,
    std::chrono::steady_clock::duration timeout)
{
    std::int64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            throw ConnectionError::closed();
        }
        // The id is drawn in a locked step of its own so that encoding can run unlocked. If
        // encoding throws, the number is skipped and no table entry is left behind.
        number = ++nextRequestId_;
    }
    const JSONRPCID id(number);
    std::string payload;
    JSONRPCMessage::request(id, method, std::move(params)).encodeTo(payload);

    auto entry = std::make_shared<Pending>();
    entry->method = std::move(method);
    {
        std::lock_guard lock(mutex_);
        // Checked again because the endpoint may have closed during the encoding; an entry added
        // now would have been missed by closeConnection().
        if (closed_) {
            throw ConnectionError::closed();
        }
        // The time-out counts from here, so it includes the time spent sending. The entry exists
        // before the frame leaves, so even an immediate answer finds it.
        const auto deadline = Clock::now() + timeout;
        entry->deadline = deadlines_.emplace(deadline, id);
        pending_.emplace(id, entry);
        armTimerLocked(deadline);
    }
    // The frame is handed over at once when the connection takes it without waiting;
    // otherwise it goes out in a task of its own, so that the wait below is already the
    // request's while the sender works.
    bool taken = false;
    if (trySendFrame_) {
        try {
            taken = trySendFrame_(payload);
        } catch (...) {
            // Any failure of the sender is reported as closed. The wait below then ends with that
            // error, and setting taken keeps the payload from being sent a second time.
            failPending(id, std::make_exception_ptr(ConnectionError::closed()));
            taken = true;
        }
    }
    if (!taken) {
        asio::co_spawn(strand_, sendFrame_(std::move(payload)), [weak = weak_from_this(), id](std::exception_ptr error) {
            if (error) {
                if (auto self = weak.lock()) {
                    self->failPending(id, std::make_exception_ptr(ConnectionError::closed()));
                }
            }
        });
    }
    // The coroutine shares ownership of entry, so the outcome outlives its removal from pending_.
    co_return co_await entry->outcome.waitIgnoringCancellation();
}

// Call with mutex_ held. With the timer armed for 5 s, a deadline of 8 s changes nothing, while
// one of 3 s re-arms it for 3 s.
void RPCConnection::armTimerLocked(Clock::time_point deadline)
{
    DeadlineTimer& timer = *timer_;
    if (timer.armedFor && *timer.armedFor <= deadline) {
        return; // it fires earlier and then arms itself for the next deadline
    }
    timer.armedFor = deadline;
    // Setting a new expiry cancels the earlier wait, but a handler that is already queued still
    // arrives without an error. Its older number lets timerFired() ignore it.
    const std::uint64_t generation = ++timer.generation;
    timer.timer.expires_at(deadline);
    timer.timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code error) {
        if (error) {
            return; // re-armed or closed
        }
        if (auto self = weak.lock()) {
            self->timerFired(generation);
        }
    });
}

void RPCConnection::timerFired(std::uint64_t generation)
{
    std::vector<std::shared_ptr<Pending>> expired;
    {
        std::lock_guard lock(mutex_);
        if (timer_->generation != generation) {
            return;
        }
        // Must come before the re-arming below: armTimerLocked() would otherwise compare with the
        // time just passed and return without arming anything.
        timer_->armedFor.reset();
        const auto now = Clock::now();
        // Answered requests have taken their deadlines with them, so the timer may fire with
        // nothing due; it is then only armed for the next deadline.
        while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
            // Entries join and leave pending_ and deadlines_ together under the lock, so the
            // lookup of a listed deadline succeeds.
            auto found = pending_.find(deadlines_.begin()->second);
            expired.push_back(std::move(found->second));
            pending_.erase(found);
            deadlines_.erase(deadlines_.begin());
        }
        if (!deadlines_.empty()) {
            armTimerLocked(deadlines_.begin()->first);
        }
    }
    for (auto& entry : expired) {
        entry->outcome.setError(std::make_exception_ptr(ConnectionError::timeout(entry->method)));
    }
}

void RPCConnection::failPending(const JSONRPCID& id, std::exception_ptr error)
{
    std::shared_ptr<Pending> entry;
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(id);
        // Normal when something else ended the request first, for instance when a send fails after
        // the time-out.
        if (found == pending_.end()) {
            return;
        }
        entry = std::move(found->second);
        pending_.erase(found);
        deadlines_.erase(entry->deadline);
    }
    // Outside the lock because the waiting task may resume right here and make another request,
    // which locks mutex_ again.
    entry->outcome.setErrorHere(std::move(error));
}

void RPCConnection::resolvePending(const JSONRPCID& id, JSONValue result)
{
    std::shared_ptr<Pending> entry;
    {
        std::lock_guard lock(mutex_);
        auto found = pending_.find(id);
        if (found == pending_.end()) {
            return; // never issued, or already ended by its timer: dropped
        }
        entry = std::move(found->second);
        pending_.erase(found);
        deadlines_.erase(entry->deadline);
    }
    entry->outcome.setValueHere(std::move(result));
}

Awaitable<void> RPCConnection::send(std::string payload)
{
    // A refused payload is left in place, so the same string can go to the waiting sender. An
    // exception passes to the caller.
    if (!trySendFrame_ || !trySendFrame_(payload)) {
        co_await sendFrame_(std::move(payload));
    }
}

Awaitable<void> RPCConnection::notify(std::string method, Params params)
{
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            throw ConnectionError::closed();
        }
    }
    std::string payload;
    JSONRPCMessage::notification(std::move(method), std::move(params)).encodeTo(payload);
    co_await send(std::move(payload));
}

Awaitable<void> RPCConnection::handleFrame(std::string frame)
{
    if (auto rest = receiveFrame(std::move(frame))) {
        co_await std::move(*rest);
    }
}

std::optional<Awaitable<void>> RPCConnection::receiveFrame(std::string frame)
{
    // A frame of 1,048,576 bytes goes to the pool; one of 1,048,575 is decoded here.
    if (frame.size() >= largeFrameBytes) {
        return receiveLargeFrame(std::move(frame));
    }
    std::optional<JSONRPCMessage> message;
    try {
        message.emplace(JSONRPCMessage::decode(frame));
    } catch (...) {
        return answerMalformed(std::current_exception());
    }
    // This does not wait for the handler to finish, so the owner may pass on the next frame while
    // the request is still being handled.
    handleMessage(std::move(*message));
    return std::nullopt;
}

Awaitable<void> RPCConnection::receiveLargeFrame(std::string frame)
{
    const auto self = shared_from_this(); // held across the wait
    std::optional<JSONRPCMessage> message;
    std::exception_ptr failure;
    // The frame goes to the pool's thread by a shared pointer made outside the co_await: g++ 12
    // destroys a coroutine parameter moved into a lambda within a co_await expression twice.
    auto bytes = std::make_shared<const std::string>(std::move(frame));
    auto decode = [bytes] { return std::optional<JSONRPCMessage>(JSONRPCMessage::decode(*bytes)); };
    try {
        message = co_await runBlocking(std::move(decode));
    } catch (...) {
        // Carried out of the catch block because co_await is not allowed inside one.
        failure = std::current_exception();
    }
    if (failure) {
        if (auto rest = answerMalformed(failure)) {
            co_await std::move(*rest);
        }
        co_return;
    }
    handleMessage(std::move(*message));
}

void RPCConnection::handleMessage(JSONRPCMessage message)
{
    switch (message.kind()) {
    case JSONRPCMessage::Kind::request:
        startDispatch(std::get<JSONRPCMessage::Request>(std::move(message.value())));
        break;
    case JSONRPCMessage::Kind::notification: {
        auto& notification = std::get<JSONRPCMessage::Notification>(message.value());
        deliver(Notification{std::move(notification.method), std::move(notification.params)});
        break;
    }
    case JSONRPCMessage::Kind::response: {
        auto& response = std::get<JSONRPCMessage::Response>(message.value());
        resolvePending(response.id, std::move(response.result));
        break;
    }
    case JSONRPCMessage::Kind::errorResponse: {
        auto& answer = std::get<JSONRPCMessage::ErrorResponse>(message.value());
        // An error without an id cannot be matched to a waiting request and is dropped.
        if (answer.id) {
            failPending(*answer.id, std::make_exception_ptr(std::move(answer.error)));
        }
        break;
    }
    }
}

namespace {

// Keeps a failed send of the error answer from reaching the owner, whose await on the rest of a
// frame is not meant to fail.
Awaitable<void> droppingFailure(Awaitable<void> send)
{
    try {
        co_await std::move(send);
    } catch (...) {
        // nothing is retried
    }
}

} // namespace

std::optional<Awaitable<void>> RPCConnection::answerMalformed(const std::exception_ptr& failure)
{
    {
        std::lock_guard lock(mutex_);
        // Counted before the answer is attempted, so the count does not depend on whether the
        // answer gets out.
        ++malformedFrames_;
    }
    std::string payload;
    try {
        // The frame did not decode, so there is no request id to give back.
        JSONRPCMessage::errorResponse(std::nullopt,
            JSONRPCError(RPCErrorCode::parseError, "mensaje no decodificable: " + failureText(failure)))
            .encodeTo(payload);
        if (trySendFrame_ && trySendFrame_(payload)) {
            return std::nullopt;
        }
    } catch (...) {
        return std::nullopt; // nothing is retried
    }
    return droppingFailure(sendFrame_(std::move(payload)));
}

void RPCConnection::deliver(Notification notification)
{
    std::lock_guard lock(mutex_);
    if (subscribers_.empty()) {
        bufferedNotifications_.push_back(std::move(notification));
        // The 257th held notification pushes out the oldest.
        if (bufferedNotifications_.size() > bufferedNotificationLimit) {
            bufferedNotifications_.pop_front();
        }
        return;
    }
    // Each subscriber but the last gets a copy and the last takes the original, so a single
    // subscriber costs no copy. The list is not empty here, so std::prev is valid.
    auto last = std::prev(subscribers_.end());
    for (auto subscriber = subscribers_.begin(); subscriber != last; ++subscriber) {
        subscriber->second.push(notification);
    }
    last->second.push(std::move(notification));
}

void RPCConnection::startDispatch(JSONRPCMessage::Request request)
{
    auto slot = std::make_shared<InFlight>();
    std::shared_ptr<const Handler> handler;
    std::uint64_t key = 0;
    bool closed = false;
    {
        std::lock_guard lock(mutex_);
        if (auto found = handlers_.find(request.method); found != handlers_.end()) {
            handler = found->second;
        } else {
            handler = fallbackHandler_;
        }
        key = ++lastDispatchKey_;
        closed = closed_;
        if (!closed) {
            // Entered before the dispatch starts, because the handler may finish inside
            // startInPlace() and dispatch() erases the key itself; an entry added afterwards would
            // stay for good. After a close the slot is not entered, and that erase finds nothing.
            inFlight_.emplace(key, slot);
        }
    }
    // From the connection's reader the handler runs right here up to its first wait, and may
    // even have answered before this returns.
    auto cancellation = slot->signal.slot();
    startInPlace(strand_,
        dispatch(shared_from_this(), key, slot, std::move(request.id), std::move(request.method),
            std::move(request.params), std::move(handler)),
        cancellation);
    if (closed) {
        cancelSoon(std::move(slot)); // a frame read after the close
    }
}

// On the strand, after whatever it has queued already (a dispatch that has not started yet
// among it), and never into the middle of a handler's step.
void RPCConnection::cancelSoon(std::shared_ptr<InFlight> slot)
{
    asio::post(strand_, [slot = std::move(slot)] {
        // Both done and the signal are used on the strand, so this check cannot race with
        // dispatch() setting the flag. The captured slot keeps the signal alive until then.
        if (!slot->done) {
            slot->signal.emit(asio::cancellation_type::terminal);
        }
    });
}

// Static, with everything passed by value: the coroutine frame then owns the endpoint, the slot
// and the handler across every wait.
Awaitable<void> RPCConnection::dispatch(std::shared_ptr<RPCConnection> self, std::uint64_t key,
    std::shared_ptr<InFlight> slot, JSONRPCID id, std::string method, Params params,
    std::shared_ptr<const Handler> handler)
{
    std::optional<JSONRPCMessage> answer;
    // Neither the method nor the fallback had a handler when the frame was handled.
    if (!handler) {
        answer.emplace(JSONRPCMessage::errorResponse(
            id, JSONRPCError(RPCErrorCode::methodNotFound, "método desconocido: " + method)));
    } else {
        std::exception_ptr failure;
        try {
            JSONValue result = co_await (*handler)(std::move(params));
            answer.emplace(JSONRPCMessage::response(id, std::move(result)));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const auto state = co_await asio::this_coro::cancellation_state;
            // Either sign is enough: the signal reached this coroutine, even if the handler turned
            // it into another exception, or the failure is itself a cancellation.
            const bool cancelled = state.cancelled() != asio::cancellation_type::none || isCancellation(failure);
            answer.emplace(JSONRPCMessage::errorResponse(id, answerFor(failure, cancelled)));
        }
    }
    // A cancelled request still sends its answer.
    co_await asio::this_coro::reset_cancellation_state();
    slot->done = true; // nothing cancels the sending
    try {
        std::string payload;
        // A failed encoding may leave part of its output in payload, hence the clear() before the
        // error answer is written.
        try {
            answer->encodeTo(payload);
        } catch (const Error& error) {
            // A result that cannot be written (a number that is not finite) is still answered.
            payload.clear();
            JSONRPCMessage::errorResponse(id, JSONRPCError(RPCErrorCode::internalError, error.description()))
                .encodeTo(payload);
        }
        co_await self->send(std::move(payload));
    } catch (...) {
        // a failure to send is dropped
    }
    // Erased only after the send, so inFlightCount() includes requests whose answer is still going
    // out. After a close the entry is already gone and the erase does nothing.
    std::lock_guard lock(self->mutex_);
    self->inFlight_.erase(key);
}

void RPCConnection::closeConnection()
{
    // The tables are swapped into these locals so that their entries can be completed after the
    // lock is released.
    std::unordered_map<JSONRPCID, std::shared_ptr<Pending>> pending;
    std::map<std::uint64_t, std::shared_ptr<InFlight>> inFlight;
    std::map<std::uint64_t, NotificationStream::Producer> subscribers;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return;
        }
        // Set in the same locked step that empties the tables, so no request or subscriber can be
        // added between the two.
        closed_ = true;
        pending.swap(pending_);
        deadlines_.clear();
        timer_->armedFor.reset();
        // Cancelling cannot recall an expiry that is already queued; the new number makes
        // timerFired() ignore it.
        ++timer_->generation;
        timer_->timer.cancel();
        inFlight.swap(inFlight_);
        subscribers.swap(subscribers_);
    }
    for (auto& [id, entry] : pending) {
        entry->outcome.setError(std::make_exception_ptr(ConnectionError::closed()));
    }
    for (auto& [key, slot] : inFlight) {
        // The handlers are not stopped here, only asked to stop from the strand; each dispatch
        // still tries to send its answer.
        cancelSoon(std::move(slot));
    }
    for (auto& [id, producer] : subscribers) {
        // A stream's termination hook calls removeSubscriber(), which locks mutex_, so the streams
        // are finished with the lock released. The hook then finds its id already gone.
        producer.finish();
    }
}

} // namespace mirvalo
