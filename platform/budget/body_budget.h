#pragma once
// One budget of bytes for every request body held in memory at once, shared
// by all connections of a server. First come, first served: a body that does
// not fit waits, without its socket being read, until earlier bodies are
// gone, and nobody overtakes a waiter (or a stream of small bodies could
// starve a large one). A waiter that is cancelled (its caller went away)
// leaves the line and takes nothing.
//
// A request reserves the whole of what it may keep once its body starts to
// arrive, before it reads it, and releases it in one piece: no request ever
// holds part of the budget while waiting for more, so waiting cannot
// deadlock; and a caller that announces a body and sends nothing holds none.
//
// Workers take from it through their own credit (body_credit.h) while it is
// far from full; the credit counts as used here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>

#include "platform/async/adaptive_mutex.h"
#include "platform/budget/lease.h"
#include "platform/budget/wait_queue.h"

namespace platform::budget {

class BodyCredit;

class BodyBudget final : public LeaseOwner {
    struct Entry {
        std::size_t bytes;
    };
    using Queue = WaitQueue<Entry, bool, Lease>;

public:
    // Outlives every lease, waiter and credit of it.
    explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
    BodyBudget(const BodyBudget&) = delete;
    BodyBudget& operator=(const BodyBudget&) = delete;

    // A lease at once when `bytes` fit and nobody waits; otherwise none.
    // More than the capacity is taken as the capacity.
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

    std::size_t capacity() const { return capacity_; }
    // Not held by leases nor by the workers' credit.
    std::size_t available() const;
    std::size_t waiting() const;

    void giveBack(std::uintptr_t slot, std::size_t bytes) noexcept override;

private:
    friend class BodyCredit;

    // What a waiter that leaves without a grant changes: the head of the
    // line may fit now that it no longer blocks it.
    struct Leaving final : Queue::Owner {
        explicit Leaving(BodyBudget& b) : budget(b) {}
        void leftLocked(Queue::Waiter&, Queue::Grants& grants) override { budget.grantLocked(grants); }
        BodyBudget& budget;
    };

    template <typename Handler>
    void startWaiting(std::size_t bytes, Handler handler);
    void enqueue(const Queue::Ptr& waiter);
    // Under the mutex: grants the line's head while it fits, and tells the
    // workers whether to keep credit.
    void grantLocked(Queue::Grants& grants);
    void release(std::size_t bytes);

    // For the workers' credit, under the mutex.
    bool lendLocked(std::size_t bytes);
    void noteCrowdingLocked();

    const std::size_t capacity_;
    mutable async::AdaptiveMutex mutex_;
    std::size_t used_ = 0;  // by leases and the workers' credit
    Queue::Line line_;
    Leaving leaving_{*this};
    Queue queue_{leaving_, mutex_};
    // Set while anyone waits or the budget is past half full: the workers
    // then give their credit back and take through the budget itself. Read
    // by them without the mutex; written only when it changes.
    std::atomic<bool> crowded_{false};
    std::vector<BodyCredit*> creditors_;  // under the mutex
};

template <typename Handler>
void BodyBudget::startWaiting(std::size_t bytes, Handler handler) {
    bytes = bytes < capacity_ ? bytes : capacity_;
    if (Lease lease = tryAcquire(bytes)) {
        auto executor = boost::asio::get_associated_executor(handler);
        resumeOn(executor, std::move(handler), true, std::move(lease));
        return;
    }
    enqueue(queue_.park(std::move(handler), Entry{bytes}));
}

}  // namespace platform::budget
