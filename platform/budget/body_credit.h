#pragma once
// A worker's credit from the body budget: bytes it took from the budget in
// one piece, while the budget was far from full, and leases to its own
// requests without a lock or a shared read-modify-write. The budget counts
// the credit as used, so its bound is the same as without credit; a worker
// holds at most kMaxChunks chunks of it.
//
// Once anyone waits for the budget or it is past half full (crowded), the
// credit goes back: a worker with credit is asked for it on its own thread,
// gives back what its requests return, and takes through the budget itself,
// where nobody overtakes a waiter.
//
// Used on its worker's thread only, and its leases too (a request body's
// lease stays with its connection); it outlives them, and its io_context.
// close() ends the credit before that context goes: nothing is posted to
// it from then on, and what its leases give back goes to the budget.

#include <cstddef>
#include <cstdint>

#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/budget/body_budget.h"

namespace platform::budget {

class BodyCredit final : public LeaseOwner {
public:
    static constexpr std::size_t kMaxChunks = 2;

    // `context` is the worker's; it may be made after the credit (a
    // reference is kept), and is destroyed before it.
    BodyCredit(BodyBudget& budget, boost::asio::io_context& context);
    ~BodyCredit() { close(); }
    BodyCredit(const BodyCredit&) = delete;
    BodyCredit& operator=(const BodyCredit&) = delete;

    // The size of a chunk of credit: a small part of the budget, so that
    // the workers' credit together stays far below it.
    std::size_t chunk() const { return chunk_; }
    // Credit held and not leased.
    std::size_t held() const { return credit_; }

    // As BodyBudget's: from the credit while the budget is not crowded.
    Lease tryAcquire(std::size_t bytes);
    template <typename Token>
    auto acquire(std::size_t bytes, Token&& token) {
        return budget_.acquire(bytes, std::forward<Token>(token));
    }

    void giveBack(std::uintptr_t slot, std::size_t bytes) noexcept override;

    // Gives the credit back and takes no more; on the thread that destroys
    // the worker's context, before it does.
    void close();

private:
    friend class BodyBudget;
    // Under the budget's mutex, when it becomes crowded.
    void askBackLocked();
    // Gives all the credit not leased back to the budget.
    void returnCredit();

    BodyBudget& budget_;
    boost::asio::io_context& context_;
    const std::size_t chunk_;
    std::size_t credit_ = 0;  // on the worker's thread
    bool asked_ = false;      // under the budget's mutex
    bool closed_ = false;
};

}  // namespace platform::budget
