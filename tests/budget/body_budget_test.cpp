/*
 * Checks a byte budget whose room is handed out as leases, at once through tryAcquire or later
 * through a handler passed to acquire. The queueing tests hold enough room to make waiters line
 * up, free it by a reset or a cancellation, and poll the context so that the handlers record their
 * outcome. The free bytes are compared with what the leases hold, so a byte lost or returned twice
 * shows up.
 */
#include "platform/budget/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::budget {
namespace {

// What a waiter got, once its handler has run.
struct Grant {
    // Empty until the handler has run; false means the wait was cancelled, true that `lease` holds
    // the bytes.
    std::optional<bool> granted;
    Lease lease;
};

// A handler that records into `grant`, run on `context`.
auto recordInto(boost::asio::io_context& context, Grant& grant) {
    // Nothing is recorded until the context is polled, and `grant` is captured by reference, so it
    // must outlive the handler.
    return boost::asio::bind_executor(context, [&grant](bool granted, Lease lease) {
        grant.granted = granted;
        grant.lease = std::move(lease);
    });
}

TEST(BodyBudget, LeasesGiveBackWhatTheyHold) {
    BodyBudget budget(100);
    {
        Lease a = budget.tryAcquire(60);
        EXPECT_EQ(a.bytes(), 60u);
        // Only 40 are free: a request that does not fit gets an empty lease, not a partial one.
        EXPECT_EQ(budget.tryAcquire(50).bytes(), 0u);
        a.shrinkTo(10);
        EXPECT_EQ(budget.available(), 90u);
        Lease moved = std::move(a);
        EXPECT_EQ(moved.bytes(), 10u);
        EXPECT_EQ(budget.available(), 90u);
    }
    EXPECT_EQ(budget.available(), 100u);
    // More than the capacity is granted as the whole capacity, never refused for ever.
    EXPECT_EQ(budget.tryAcquire(500).bytes(), 100u);
}

TEST(BodyBudget, WaitersAreServedInArrivalOrder) {
    boost::asio::io_context context;
    BodyBudget budget(100);
    Lease held = budget.tryAcquire(90);
    Grant big, small;
    budget.acquire(50, recordInto(context, big));
    budget.acquire(5, recordInto(context, small));
    // The small one fits but must not overtake the big one, nor may a newcomer.
    EXPECT_EQ(budget.tryAcquire(5).bytes(), 0u);
    // The second poll() below has no restart() before it, so the waiters must count as work: a
    // context that runs out of work stops.
    context.poll();
    EXPECT_FALSE(big.granted);
    EXPECT_FALSE(small.granted);
    EXPECT_EQ(budget.waiting(), 2u);

    held.reset();
    context.poll();
    // Both must be set before they are dereferenced below.
    ASSERT_TRUE(big.granted && small.granted);
    EXPECT_TRUE(*big.granted && *small.granted);
    EXPECT_EQ(big.lease.bytes(), 50u);
    // 100 - 50 - 5, as both grants are still held.
    EXPECT_EQ(budget.available(), 45u);
}

TEST(BodyBudget, CancelledWaiterLeavesTheQueueAndUnblocksOthers) {
    boost::asio::io_context context;
    BodyBudget budget(100);
    Lease held = budget.tryAcquire(60);
    boost::asio::cancellation_signal signal;
    Grant quitter, behind;
    budget.acquire(80, boost::asio::bind_cancellation_slot(signal.slot(), recordInto(context, quitter)));
    // 40 bytes are free, so only the 80 ahead of it keeps this one waiting.
    budget.acquire(30, recordInto(context, behind));
    context.poll();
    EXPECT_FALSE(behind.granted);

    signal.emit(boost::asio::cancellation_type::terminal);
    context.poll();
    ASSERT_TRUE(quitter.granted && behind.granted);
    EXPECT_FALSE(*quitter.granted);
    EXPECT_EQ(quitter.lease.bytes(), 0u);
    EXPECT_TRUE(*behind.granted);
    EXPECT_EQ(budget.available(), 10u);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(BodyBudget, GrantNeverRunTheHandlerStillReturnsTheBytes) {
    BodyBudget budget(100);
    {
        // Declared after the budget and destroyed before it, since the queued handler still owns a
        // lease of 40 to give back.
        boost::asio::io_context context;
        Lease held = budget.tryAcquire(100);
        Grant lost;
        budget.acquire(40, recordInto(context, lost));
        held.reset();  // grants the waiter; its handler is queued, never run
    }
    EXPECT_EQ(budget.available(), 100u);
}

// Threads acquire and release through one budget; every byte comes back
// and nobody is left waiting.
TEST(BodyBudget, ManyThreadsShareOneBudget) {
    BodyBudget budget(1000);
    std::atomic<int> grants{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&budget, &grants, t] {
            boost::asio::io_context context;
            for (int i = 0; i < 200; ++i) {
                // Sizes cycle through 100, 250, 400, 550 and 700, all below the capacity, with
                // each thread starting at a different one.
                budget.acquire(100 + 150 * ((i + t) % 5),
                               boost::asio::bind_executor(context, [&grants](bool granted, Lease lease) {
                                   if (granted) ++grants;
                                   // Half goes back here and the rest when the handler's lease is
                                   // destroyed.
                                   lease.shrinkTo(lease.bytes() / 2);
                               }));
            }
            context.run();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(grants.load(), 800);
    EXPECT_EQ(budget.available(), 1000u);
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace platform::budget
