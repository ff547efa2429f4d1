#include "platform/http/body_budget.h"

#include <algorithm>
#include <utility>

namespace platform::http {

BodyBudget::Lease& BodyBudget::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
    }
    return *this;
}

void BodyBudget::Lease::shrinkTo(std::size_t bytes) {
    if (budget_ == nullptr || bytes >= bytes_) return;
    const std::size_t excess = bytes_ - bytes;
    bytes_ = bytes;
    budget_->release(excess);
}

void BodyBudget::Lease::reset() {
    if (budget_ == nullptr) return;
    BodyBudget* budget = std::exchange(budget_, nullptr);
    budget->release(std::exchange(bytes_, 0));
}

BodyBudget::Lease BodyBudget::tryAcquire(std::size_t bytes) {
    bytes = bytes < capacity_ ? bytes : capacity_;
    std::lock_guard lock(mutex_);
    // Nobody overtakes a waiter, or a stream of small bodies could starve a large one.
    if (!waiters_.empty() || capacity_ - used_ < bytes) return Lease();
    used_ += bytes;
    return Lease(this, bytes);
}

std::size_t BodyBudget::available() const {
    std::lock_guard lock(mutex_);
    return capacity_ - used_;
}

std::size_t BodyBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void BodyBudget::enqueue(const std::shared_ptr<Waiter>& waiter) {
    {
        std::lock_guard lock(mutex_);
        // What was released between the failed attempt and now is granted here.
        if (waiters_.empty() && capacity_ - used_ >= waiter->bytes) {
            used_ += waiter->bytes;
        } else {
            waiters_.push_back(waiter);
            return;
        }
    }
    complete(waiter, true, Lease(this, waiter->bytes));
}

void BodyBudget::cancelWaiter(const std::shared_ptr<Waiter>& waiter) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it == waiters_.end()) return;  // granted already
        waiters_.erase(it);
    }
    complete(waiter, false, Lease());
    // The head of the queue may fit now that this waiter no longer blocks it.
    release(0);
}

void BodyBudget::release(std::size_t bytes) {
    Queue granted;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        while (!waiters_.empty() && capacity_ - used_ >= waiters_.front()->bytes) {
            used_ += waiters_.front()->bytes;
            granted.splice(granted.end(), waiters_, waiters_.begin());
        }
    }
    for (auto& waiter : granted) complete(waiter, true, Lease(this, waiter->bytes));
}

void BodyBudget::complete(std::shared_ptr<Waiter> waiter, bool granted, Lease lease) {
    auto executor = waiter->executor;
    boost::asio::post(executor, [waiter = std::move(waiter), granted, lease = std::move(lease)]() mutable {
        boost::asio::any_completion_handler<void(bool, Lease)> handler;
        handler.swap(waiter->handler);
        // On the waiter's own thread, where its cancellation slot may be touched.
        boost::asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(granted, std::move(lease));
    });
}

}  // namespace platform::http
