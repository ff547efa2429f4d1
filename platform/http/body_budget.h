#pragma once
// One budget of bytes for every request body held in memory at once, shared
// by all connections of a server. A body that does not fit waits, without
// its socket being read, until earlier bodies are gone: callers are served
// in arrival order, and a waiter that is cancelled (its caller went away)
// leaves the queue and takes nothing.
//
// A request reserves the whole of what it may keep once its body starts to
// arrive, before it reads it, and releases it in one piece: no request ever
// holds part of the budget while waiting for more, so waiting cannot
// deadlock; and a caller that announces a body and sends nothing holds none.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace platform::http {

class BodyBudget {
public:
    explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // Bytes reserved from a budget; gives them back when it goes (RAII).
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { reset(); }

        std::size_t bytes() const { return budget_ != nullptr ? bytes_ : 0; }
        // Gives back what is held beyond `bytes`.
        void shrinkTo(std::size_t bytes);
        void reset();

    private:
        friend class BodyBudget;
        Lease(BodyBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
        BodyBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // A lease at once when `bytes` fit and nobody waits; otherwise none.
    Lease tryAcquire(std::size_t bytes);

    // Completes with (true, lease) once `bytes` are granted, in arrival order,
    // or with (false, empty lease) when the operation is cancelled through its
    // cancellation slot. More than the capacity is granted as the capacity.
    // The handler runs on its own executor.
    template <typename Token>
    auto acquire(std::size_t bytes, Token&& token) {
        return boost::asio::async_initiate<Token, void(bool, Lease)>(
            [this, bytes](auto handler) { startWaiting(bytes, std::move(handler)); }, token);
    }

    std::size_t available() const;
    std::size_t waiting() const;

private:
    struct Waiter {
        std::size_t bytes;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void(bool, Lease)> handler;
    };
    using Queue = std::list<std::shared_ptr<Waiter>>;

    template <typename Handler>
    void startWaiting(std::size_t bytes, Handler handler);
    void enqueue(const std::shared_ptr<Waiter>& waiter);
    // Removes a waiter still queued and completes it empty-handed.
    void cancelWaiter(const std::shared_ptr<Waiter>& waiter);
    void release(std::size_t bytes);
    static void complete(std::shared_ptr<Waiter> waiter, bool granted, Lease lease);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    Queue waiters_;
};

template <typename Handler>
void BodyBudget::startWaiting(std::size_t bytes, Handler handler) {
    bytes = bytes < capacity_ ? bytes : capacity_;
    if (Lease lease = tryAcquire(bytes); lease.budget_ != nullptr) {
        auto executor = boost::asio::get_associated_executor(handler);
        boost::asio::post(executor, [handler = std::move(handler), lease = std::move(lease)]() mutable {
            std::move(handler)(true, std::move(lease));
        });
        return;
    }
    // Tracked, so that the waiter's io_context keeps running while it waits on others.
    boost::asio::any_io_executor executor = boost::asio::prefer(
        boost::asio::get_associated_executor(handler), boost::asio::execution::outstanding_work.tracked);
    auto waiter = std::make_shared<Waiter>(Waiter{bytes, std::move(executor), {}});
    // Erased first: erasing takes over the handler's cancellation slot and
    // forwards to its own, which is where the waiter listens.
    boost::asio::any_completion_handler<void(bool, Lease)> erased(std::move(handler));
    auto slot = boost::asio::get_associated_cancellation_slot(erased);
    if (slot.is_connected()) {
        slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type) {
            if (auto w = weak.lock()) cancelWaiter(w);
        });
    }
    // Swapped in, never move-assigned: this Boost's move assignment recurses.
    waiter->handler.swap(erased);
    enqueue(waiter);
}

}  // namespace platform::http
