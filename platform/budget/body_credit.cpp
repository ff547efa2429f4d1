/*
 * Serves small leases from credit_, a plain counter, and goes to the budget's mutex only to borrow
 * a chunk or return credit. When the budget becomes crowded it calls askBackLocked(), which posts
 * returnCredit() to the worker's context, because credit_ must not be touched from another thread.
 */
#include "platform/budget/body_credit.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace platform::budget {

namespace {
// A chunk serves dozens of ordinary bodies (a query's form of a few KiB).
constexpr std::size_t kChunkShare = 256;
// The floor applies to budgets under 1 MiB, since 1 MiB / 256 is 4 KiB.
constexpr std::size_t kMinChunk = 4 * 1024;
}  // namespace

BodyCredit::BodyCredit(BodyBudget& budget, boost::asio::io_context& context)
    : budget_(budget), context_(context), chunk_(std::max(kMinChunk, budget.capacity() / kChunkShare)) {
    std::lock_guard lock(budget_.mutex_);
    budget_.creditors_.push_back(this);
}

void BodyCredit::close() {
    if (closed_) return;
    {
        std::lock_guard lock(budget_.mutex_);
        std::erase(budget_.creditors_, this);
    }
    closed_ = true;
    returnCredit();
}

Lease BodyCredit::tryAcquire(std::size_t bytes) {
    // A plain load: the flag changes only when the budget fills or empties.
    if (!closed_ && !budget_.crowded_.load(std::memory_order_relaxed) && bytes <= chunk_) {
        // One chunk is always enough, as bytes is at most chunk_ here.
        if (credit_ < bytes) {
            std::lock_guard lock(budget_.mutex_);
            if (budget_.lendLocked(chunk_)) credit_ += chunk_;
        }
        if (credit_ >= bytes) {
            credit_ -= bytes;
            return Lease(this, 0, bytes);
        }
    }
    // Idle credit counts as used in the budget, so it goes back first and may make room for this
    // very request.
    if (credit_ != 0) returnCredit();
    return budget_.tryAcquire(bytes);
}

void BodyCredit::giveBack(std::uintptr_t, std::size_t bytes) noexcept {
    credit_ += bytes;
    // Past the limit all of the credit goes back, not just the excess.
    if (closed_ || budget_.crowded_.load(std::memory_order_relaxed) || credit_ > kMaxChunks * chunk_) returnCredit();
}

void BodyCredit::askBackLocked() {
    if (asked_) return;
    asked_ = true;
    boost::asio::post(context_, [this] { returnCredit(); });
}

void BodyCredit::returnCredit() {
    BodyBudget::Queue::Grants grants;
    {
        std::lock_guard lock(budget_.mutex_);
        // Cleared under the mutex, so the next crowding can post again.
        asked_ = false;
        budget_.used_ -= credit_;
        credit_ = 0;
        budget_.grantLocked(grants);
    }
    grants.resume();
}

}  // namespace platform::budget
