#pragma once

#include "MirvaloRuntime/CancelledError.h"
#include "MirvaloRuntime/Executor.h"
#include "MirvaloRuntime/Waiter.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace mirvalo {

// Back-pressure marks of a bounded stream: producers are asked to pause once `high`
// values wait unread, and may go on once fewer than `low` wait.
struct StreamMarks {
    std::size_t low;
    std::size_t high;
};

// Why a stream ended, as its termination hook is told.
enum class StreamEnd {
    finished,  // a producer finished or failed it
    cancelled, // its reader stopped: released, stop() called, or its waiting task cancelled
};

// A stream of values from any number of producers (any thread) to one reader at a time.
//
//   auto [stream, producer] = AsyncStream<Frame>::make(StreamMarks{2, 10});
//   producer.push(frame);                           // any thread
//   while (auto frame = co_await stream.next()) {}  // nullopt once finished; rethrows fail()
//
// AsyncStream is the reader's end (move-only); Producer handles are copyable and
// finish the stream when the last one is released. The termination hook runs once, on
// the thread that ends the stream, when a producer ends it or its reader stops; it must
// not block (post work from it instead).
template <class T>
class AsyncStream {
    struct State;

public:
    class Producer {
    public:
        Producer(const Producer& other) : state_(other.state_)
        {
            if (state_) {
                state_->producers.fetch_add(1);
            }
        }
        Producer(Producer&& other) noexcept : state_(std::move(other.state_)) {}
        Producer& operator=(Producer other) noexcept
        {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Producer()
        {
            if (state_ && state_->producers.fetch_sub(1) == 1) {
                state_->end(nullptr);
            }
        }

        // Hands a value to the reader. False, and the value is dropped, once the stream
        // has ended or its reader has stopped.
        bool push(T value) const { return state_->push(std::move(value)); }

        // Ends the stream: the reader gets the values still buffered, then the end
        // (nullopt), or `error` rethrown when failing. Only the first end counts.
        void finish() const { state_->end(nullptr); }
        void fail(std::exception_ptr error) const { state_->end(std::move(error)); }

        // With marks: true while the producer should pause (`high` values were reached and
        // the count has not yet fallen below `low`). Always false without marks.
        bool isPaused() const
        {
            std::lock_guard lock(state_->mutex);
            return state_->paused;
        }

        // Waits while the stream is paused. True when producing may go on, false once the
        // stream no longer takes values (ended, or its reader stopped). One producer waits
        // at a time; ends with CancelledError when the waiting task is cancelled.
        Awaitable<bool> waitForRoom() const { return State::waitForRoom(state_); }

        // True once the stream takes no more values.
        bool isTerminated() const
        {
            std::lock_guard lock(state_->mutex);
            return state_->phase != Phase::open;
        }

        // Sets the termination hook; runs it at once when the stream has already ended.
        void onTermination(std::function<void(StreamEnd)> hook) const { state_->setHook(std::move(hook)); }

    private:
        friend class AsyncStream;
        explicit Producer(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<AsyncStream, Producer> make() { return make(std::nullopt); }
    static std::pair<AsyncStream, Producer> make(std::optional<StreamMarks> marks)
    {
        if (marks && (marks->low > marks->high || marks->high == 0)) {
            throw std::invalid_argument("AsyncStream: marcas de contrapresión no válidas");
        }
        auto state = std::make_shared<State>(marks);
        return {AsyncStream(state), Producer(state)};
    }

    AsyncStream(AsyncStream&&) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept
    {
        if (this != &other) {
            stop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~AsyncStream() { stop(); }

    // The next value; nullopt when the stream has finished (or its reader stopped); the
    // failure given to fail() is rethrown once, after the values buffered before it.
    // When the waiting task is cancelled this throws CancelledError and the reader stops.
    Awaitable<std::optional<T>> next() { return State::next(state_); }

    // The reader stops: buffered values are dropped, producers are refused from now on,
    // a producer waiting for room gets false, and the hook runs with `cancelled`.
    void stop()
    {
        if (state_) {
            state_->cancel();
        }
    }

    std::size_t buffered() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

private:
    enum class Phase { open, finished, cancelled };

    struct State : std::enable_shared_from_this<State> {
        explicit State(std::optional<StreamMarks> m) : marks(m) {}

        std::mutex mutex;
        std::deque<T> buffer;
        Phase phase = Phase::open;
        std::exception_ptr failure; // delivered once, after the buffer
        std::optional<StreamMarks> marks;
        bool paused = false;
        detail::Waiter<std::optional<T>> reader;
        detail::Waiter<bool> room;
        std::function<void(StreamEnd)> hook;
        std::atomic<std::size_t> producers{1};

        bool push(T value)
        {
            std::unique_lock lock(mutex);
            if (phase != Phase::open) {
                return false;
            }
            if (reader.pending()) {
                auto waiter = reader.take();
                lock.unlock();
                std::move(waiter).resume(nullptr, std::optional<T>(std::move(value)));
                return true;
            }
            buffer.push_back(std::move(value));
            if (marks && buffer.size() >= marks->high) {
                paused = true;
            }
            return true;
        }

        void end(std::exception_ptr error)
        {
            std::unique_lock lock(mutex);
            if (phase == Phase::open) {
                close(lock, Phase::finished, std::move(error));
            }
        }

        void cancel()
        {
            std::unique_lock lock(mutex);
            buffer.clear();
            failure = nullptr;
            paused = false;
            if (phase == Phase::open) {
                close(lock, Phase::cancelled, nullptr);
            }
        }

        // Ends the open stream, then (unlocked) resumes whoever waits and runs the hook.
        void close(std::unique_lock<std::mutex>& lock, Phase how, std::exception_ptr error)
        {
            phase = how;
            auto waitingReader = reader.take();
            auto waitingProducer = room.take();
            auto endHook = std::exchange(hook, nullptr);
            if (!waitingReader) {
                failure = std::move(error);
            }
            lock.unlock();
            std::move(waitingReader).resume(std::move(error), std::nullopt);
            std::move(waitingProducer).resume(nullptr, false);
            if (endHook) {
                endHook(how == Phase::finished ? StreamEnd::finished : StreamEnd::cancelled);
            }
        }

        void setHook(std::function<void(StreamEnd)> newHook)
        {
            std::unique_lock lock(mutex);
            if (phase == Phase::open) {
                hook = std::move(newHook);
                return;
            }
            auto how = phase == Phase::finished ? StreamEnd::finished : StreamEnd::cancelled;
            lock.unlock();
            if (newHook) {
                newHook(how);
            }
        }

        // Takes what a read can have without waiting; the lock is held. Resumes a waiting
        // producer (through `resumeProducer`) when the count falls below the low mark.
        std::optional<std::optional<T>> takeReady(typename detail::Waiter<bool>::Resumption& resumeProducer)
        {
            if (!buffer.empty()) {
                std::optional<T> value(std::move(buffer.front()));
                buffer.pop_front();
                if (paused && buffer.size() < marks->low) {
                    paused = false;
                    resumeProducer = room.take();
                }
                return value;
            }
            if (phase != Phase::open) {
                if (failure) {
                    std::rethrow_exception(std::exchange(failure, nullptr));
                }
                return std::optional<T>();
            }
            return std::nullopt;
        }

        // The waits hold the state itself, so they do not depend on the handle they came from.
        static Awaitable<std::optional<T>> next(std::shared_ptr<State> self)
        {
            {
                typename detail::Waiter<bool>::Resumption resumeProducer;
                std::unique_lock lock(self->mutex);
                auto ready = self->takeReady(resumeProducer);
                lock.unlock();
                std::move(resumeProducer).resume(nullptr, true);
                if (ready) {
                    co_return std::move(*ready);
                }
            }
            auto initiation = [self](auto handler) { self->parkReader(std::move(handler)); };
            co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                typename detail::Waiter<std::optional<T>>::Signature>(initiation, boost::asio::use_awaitable);
        }

        template <class Handler>
        void parkReader(Handler handler)
        {
            typename detail::Waiter<bool>::Resumption resumeProducer;
            std::unique_lock lock(mutex);
            std::exception_ptr error;
            std::optional<std::optional<T>> ready;
            try {
                if (reader.pending()) {
                    throw std::logic_error("AsyncStream: dos tareas leen a la vez");
                }
                ready = takeReady(resumeProducer);
            } catch (...) {
                error = std::current_exception();
            }
            if (error || ready) {
                lock.unlock();
                std::move(resumeProducer).resume(nullptr, true);
                detail::resumeSoon(std::move(handler), std::move(error), ready ? std::move(*ready) : std::nullopt);
                return;
            }
            detail::whenCancelled(handler, [weak = this->weak_from_this()](boost::asio::cancellation_type) {
                if (auto state = weak.lock()) {
                    state->readerCancelled();
                }
            });
            reader.park(std::move(handler));
        }

        // The task waiting in next() was cancelled: it gets CancelledError, the reader stops.
        void readerCancelled()
        {
            std::unique_lock lock(mutex);
            auto waitingReader = reader.take();
            lock.unlock();
            if (waitingReader) {
                cancel();
                std::move(waitingReader).resume(std::make_exception_ptr(CancelledError()), std::nullopt);
            }
        }

        static Awaitable<bool> waitForRoom(std::shared_ptr<State> self)
        {
            {
                std::lock_guard lock(self->mutex);
                if (self->phase != Phase::open) {
                    co_return false;
                }
                if (!self->paused) {
                    co_return true;
                }
            }
            auto initiation = [self](auto handler) { self->parkProducer(std::move(handler)); };
            co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                typename detail::Waiter<bool>::Signature>(initiation, boost::asio::use_awaitable);
        }

        template <class Handler>
        void parkProducer(Handler handler)
        {
            std::unique_lock lock(mutex);
            if (phase != Phase::open || !paused || room.pending()) {
                std::exception_ptr error = room.pending()
                    ? std::make_exception_ptr(std::logic_error("AsyncStream: dos productores esperan a la vez"))
                    : nullptr;
                bool goOn = phase == Phase::open;
                lock.unlock();
                detail::resumeSoon(std::move(handler), std::move(error), goOn);
                return;
            }
            detail::whenCancelled(handler, [weak = this->weak_from_this()](boost::asio::cancellation_type) {
                if (auto state = weak.lock()) {
                    std::unique_lock lock(state->mutex);
                    auto waitingProducer = state->room.take();
                    lock.unlock();
                    std::move(waitingProducer).resume(std::make_exception_ptr(CancelledError()), false);
                }
            });
            room.park(std::move(handler));
        }
    };

    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

} // namespace mirvalo
