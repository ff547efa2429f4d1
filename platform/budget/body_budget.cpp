/*
 * Counts reserved bytes in used_ and keeps a first-come line of waiters, both under mutex_. Bytes
 * come back through release(), which serves the line from its head before it unlocks. Changes to
 * used_ or the line end in noteCrowdingLocked(), so the workers learn when to stop holding credit.
 */
#include "platform/budget/body_budget.h"

#include "platform/budget/body_credit.h"

namespace platform::budget {

Lease BodyBudget::tryAcquire(std::size_t bytes) {
    bytes = bytes < capacity_ ? bytes : capacity_;
    std::lock_guard lock(mutex_);
    // A small request is refused while anyone waits, even if it fits. The subtraction cannot wrap,
    // as used_ stays within capacity_.
    if (!line_.empty() || capacity_ - used_ < bytes) return Lease();
    used_ += bytes;
    noteCrowdingLocked();
    return Lease(this, 0, bytes);
}

std::size_t BodyBudget::available() const {
    std::lock_guard lock(mutex_);
    return capacity_ - used_;
}

std::size_t BodyBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return line_.size();
}

void BodyBudget::giveBack(std::uintptr_t, std::size_t bytes) noexcept { release(bytes); }

void BodyBudget::enqueue(const Queue::Ptr& waiter) {
    // Declared outside the locked block: a lease dropped from here runs release(), which takes
    // mutex_ itself.
    Queue::Grants grants;
    {
        std::lock_guard lock(mutex_);
        if (!Queue::arriveLocked(*waiter)) {
            grants.add(waiter, false, Lease());
        } else if (line_.empty() && capacity_ - used_ >= waiter->entry.bytes) {
            // What was released between the failed attempt and now is granted here.
            used_ += waiter->entry.bytes;
            Queue::grantLocked(*waiter);
            grants.add(waiter, true, Lease(this, 0, waiter->entry.bytes));
        } else {
            Queue::queueLocked(line_, line_.end(), waiter);
        }
        noteCrowdingLocked();
    }
    grants.resume();
}

void BodyBudget::grantLocked(Queue::Grants& grants) {
    // Stops at the first waiter that does not fit: with 10 bytes free and 30 then 5 waiting, both
    // stay.
    while (!line_.empty() && capacity_ - used_ >= line_.front()->entry.bytes) {
        Queue::Ptr waiter = line_.front();
        const std::size_t bytes = waiter->entry.bytes;
        used_ += bytes;
        Queue::grantLocked(*waiter);
        grants.add(std::move(waiter), true, Lease(this, 0, bytes));
    }
    noteCrowdingLocked();
}

void BodyBudget::release(std::size_t bytes) {
    Queue::Grants grants;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        grantLocked(grants);
    }
    grants.resume();
}

bool BodyBudget::lendLocked(std::size_t bytes) {
    // Credit may fill only the lower half: of 1000 bytes, a chunk of 50 is lent at 450 used, not
    // at 451.
    if (!line_.empty() || used_ + bytes > capacity_ / 2) return false;
    used_ += bytes;
    noteCrowdingLocked();
    return true;
}

void BodyBudget::noteCrowdingLocked() {
    const bool crowded = !line_.empty() || used_ > capacity_ / 2;
    // Only a change goes further, so creditors are asked once per turn to crowded.
    if (crowded_.load(std::memory_order_relaxed) == crowded) return;
    crowded_.store(crowded, std::memory_order_relaxed);
    // Credit sitting with a worker that has nothing to do would stay there:
    // each worker holding some is asked for it, on its own thread.
    if (crowded) {
        for (BodyCredit* creditor : creditors_) creditor->askBackLocked();
    }
}

}  // namespace platform::budget
