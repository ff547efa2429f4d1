#pragma once
// One bound on the memory of request headers in progress, shared by all
// connections of a server. A connection reads a header of up to
// kFreeBytes on its own; a larger one needs bytes from here for as long as
// its request is served, counted at kCostPerByte (the bytes as received,
// their parsed fields, the request's copy of them). With the budget spent,
// the larger header is refused at once rather than waited for: honest
// headers are far below kFreeBytes, and a wait would let the few who send
// large ones hold up everyone else.
//
// An ordinary header never touches the budget (its cost is 0), so there is
// nothing shared per request to take off the hot path.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/budget/lease.h"

namespace platform::budget {

class HeaderBudget final : public LeaseOwner {
public:
    static constexpr std::size_t kFreeBytes = 16 * 1024;
    static constexpr std::size_t kCostPerByte = 3;

    explicit HeaderBudget(std::size_t capacity) : capacity_(capacity) {}
    HeaderBudget(const HeaderBudget&) = delete;
    HeaderBudget& operator=(const HeaderBudget&) = delete;

    // What a header held in a buffer of `capacity` bytes takes from the budget.
    static std::size_t cost(std::size_t capacity) {
        return capacity > kFreeBytes ? (capacity - kFreeBytes) * kCostPerByte : 0;
    }

    // A lease of nothing yet, for one connection: it grows (growTo) as its
    // header does, or is refused, and shrinks once the request is served.
    Lease lease() { return Lease(this, 0, 0); }

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }

    bool takeMore(std::uintptr_t, std::size_t bytes) noexcept override {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (capacity_ - used < bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void giveBack(std::uintptr_t, std::size_t bytes) noexcept override {
        if (bytes != 0) used_.fetch_sub(bytes, std::memory_order_relaxed);
    }

private:
    const std::size_t capacity_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace platform::budget
