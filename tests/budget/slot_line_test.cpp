// The line for a bounded number of slots per key: first come, first served
// within a key; a waiter that leaves never gets a slot and frees its place;
// every way a slot goes gives it back; and it holds across threads.

#include "platform/budget/slot_line.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace platform::budget {
namespace {

using async::Cancellation;

using Slot = SlotLine::Slot;

// What a waiter got, once its handler has run.
struct Turn {
    bool ran = false;
    Slot slot;
};

auto recordInto(boost::asio::io_context& context, Turn& turn) {
    return boost::asio::bind_executor(context, [&turn](Slot slot) {
        turn.ran = true;
        turn.slot = std::move(slot);
    });
}

TEST(SlotLine, TakesUpToTheBoundPerKeyAndKeysDoNotWaitOnEachOther) {
    SlotLine line(2);
    Slot a1 = line.tryTake("a");
    Slot a2 = line.tryTake("a");
    EXPECT_TRUE(a1 && a2);
    EXPECT_FALSE(line.tryTake("a")) << "a third slot of the same key";
    Slot b = line.tryTake("b");
    EXPECT_TRUE(b) << "another key has slots of its own";
    Slot unrestricted = line.tryTake("");
    EXPECT_TRUE(unrestricted) << "the empty key is a key of its own";
    EXPECT_EQ(line.taken("a"), 2u);
    EXPECT_EQ(line.keys(), 3u);
    a1.reset();
    EXPECT_EQ(line.taken("a"), 1u);
    EXPECT_TRUE(line.tryTake("a")) << "a slot given back is free again";
    a2.reset();
    b.reset();
    unrestricted.reset();
    EXPECT_EQ(line.keys(), 0u) << "keys without slots or waiters are no longer in use";
}

TEST(SlotLine, AKeyInUseKeepsItsSlotsAndLineWhileThousandsOfOtherKeysComeAndGo) {
    boost::asio::io_context context;
    SlotLine line(2);
    Slot a1 = line.tryTake("a");
    Slot a2 = line.tryTake("a");
    Cancellation never;
    Turn waiter;
    line.wait("a", never, recordInto(context, waiter));
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(line.tryTake("passing-" + std::to_string(i))) << i;
    EXPECT_EQ(line.keys(), 1u);
    EXPECT_EQ(line.taken("a"), 2u);
    EXPECT_EQ(line.waiting("a"), 1u);
    EXPECT_FALSE(line.tryTake("a")) << "still at its bound, with its waiter first";
    a1.reset();
    context.poll();
    EXPECT_TRUE(waiter.ran && waiter.slot) << "the waiter gets the slot given back";
    a2.reset();
    waiter.slot.reset();
    EXPECT_EQ(line.keys(), 0u);
}

TEST(SlotLine, WaitersGetTheirTurnInArrivalOrder) {
    boost::asio::io_context context;
    SlotLine line(1);
    Slot first = line.tryTake("a");
    Cancellation never;
    std::vector<int> order;
    std::vector<Slot> held;
    for (int i = 0; i < 5; ++i) {
        line.wait("a", never, boost::asio::bind_executor(context, [i, &order, &held](Slot slot) {
                      ASSERT_TRUE(slot);
                      order.push_back(i);
                      held.push_back(std::move(slot));
                  }));
    }
    EXPECT_EQ(line.waiting("a"), 5u);
    EXPECT_FALSE(line.tryTake("a")) << "nobody overtakes the line";
    first.reset();
    for (int turn = 0; turn < 5; ++turn) {
        context.restart();
        context.poll();
        ASSERT_EQ(order.size(), static_cast<std::size_t>(turn + 1)) << "one slot, one waiter at a time";
        held.clear();  // gives the slot to the next
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(line.keys(), 0u);
}

TEST(SlotLine, AWaiterThatLeavesNeverGetsASlotAndFreesItsPlace) {
    boost::asio::io_context context;
    SlotLine line(1);
    Slot first = line.tryTake("a");
    Cancellation leaving;
    Cancellation staying;
    Turn left;
    Turn next;
    line.wait("a", leaving, recordInto(context, left));
    line.wait("a", staying, recordInto(context, next));
    leaving.cancel();
    context.poll();
    EXPECT_TRUE(left.ran) << "it leaves the line at once";
    EXPECT_FALSE(left.slot);
    EXPECT_FALSE(next.ran);
    EXPECT_EQ(line.waiting("a"), 1u);
    first.reset();
    context.restart();
    context.poll();
    EXPECT_TRUE(next.ran && next.slot) << "the one behind takes the freed turn";
    EXPECT_FALSE(left.slot);

    // A caller that has gone before it asks never enters the line.
    Turn late;
    Cancellation gone;
    gone.cancel();
    line.wait("a", gone, recordInto(context, late));
    EXPECT_EQ(line.waiting("a"), 0u);
    context.restart();
    context.poll();
    EXPECT_TRUE(late.ran);
    EXPECT_FALSE(late.slot);
}

TEST(SlotLine, ACancellationAfterTheTurnCameTakesNothingAway) {
    boost::asio::io_context context;
    SlotLine line(1);
    Slot first = line.tryTake("a");
    Cancellation cancel;
    Turn turn;
    line.wait("a", cancel, recordInto(context, turn));
    first.reset();   // granted; its completion is posted, not yet run
    cancel.cancel();  // too late to leave
    context.poll();
    EXPECT_TRUE(turn.slot) << "the turn came first";
    EXPECT_EQ(line.taken("a"), 1u);
    turn.slot.reset();
    EXPECT_EQ(line.keys(), 0u);
}

// A coroutine on `context` that waits for a slot of "a" and fails the test
// with `why` if it is ever resumed.
void spawnWaiterNeverResumed(boost::asio::io_context& context, SlotLine& line, const Cancellation& cancel,
                             const char* why) {
    boost::asio::co_spawn(
        context,
        [&line, &cancel, why]() -> boost::asio::awaitable<void> {
            Slot slot = co_await line.take("a", cancel);
            ADD_FAILURE() << why;
        },
        boost::asio::detached);
}

// However a coroutine that holds a slot ends (it returns, throws, or its
// grant is destroyed unrun with its io_context), the slot goes back.
TEST(SlotLine, ASlotGoesBackOnEveryPath) {
    SlotLine line(1);
    Cancellation never;
    {
        boost::asio::io_context context;
        boost::asio::co_spawn(
            context,
            [&]() -> boost::asio::awaitable<void> {
                Slot slot = co_await line.take("a", never);
                EXPECT_TRUE(slot);
                throw std::runtime_error("work failed");
            },
            [](const std::exception_ptr&) {});
        context.poll();
    }
    EXPECT_EQ(line.keys(), 0u) << "thrown through";
    {
        Slot held = line.tryTake("a");
        boost::asio::io_context context;
        spawnWaiterNeverResumed(context, line, never, "never granted while held");
        context.poll();  // the waiter is in line; nothing more to run
        EXPECT_EQ(line.waiting("a"), 1u);
        held.reset();  // granted to the waiter: posted, never run
    }
    EXPECT_EQ(line.keys(), 0u) << "a grant whose context went away unrun";
}

// A waiter whose io_context goes away while it waits in line (a server's
// workers are destroyed one after the other) is never resumed there, and
// the slots that are given back afterwards go to no destroyed context.
TEST(SlotLine, AWaiterWhoseContextIsGoneIsDroppedFromTheLine) {
    SlotLine line(1);
    Cancellation never;
    Slot held = line.tryTake("a");
    {
        boost::asio::io_context context;
        spawnWaiterNeverResumed(context, line, never, "resumed after its context went away");
        context.poll();
        EXPECT_EQ(line.waiting("a"), 1u);
    }
    EXPECT_EQ(line.waiting("a"), 0u) << "the waiter leaves the line with its context";
    held.reset();
    EXPECT_EQ(line.keys(), 0u);
}

// Callers on four threads, each with its own io_context, take slots of a
// few keys, some leaving while they wait, cancelled from yet another
// thread: the bound holds at every moment and every slot comes back.
TEST(SlotLine, HoldsTheBoundAcrossThreads) {
    constexpr std::size_t kBound = 3;
    constexpr int kThreads = 4;
    constexpr int kCallers = 200;
    SlotLine line(kBound);
    std::atomic<int> inside[2] = {0, 0};
    std::atomic<int> overBound{0};
    std::atomic<int> done{0};
    std::atomic<int> granted{0};
    std::vector<Cancellation> cancels(kThreads * kCallers);
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
    for (int t = 0; t < kThreads; ++t) contexts.push_back(std::make_unique<boost::asio::io_context>());
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kCallers; ++i) {
            const int keyIndex = i % 2;
            Cancellation& cancel = cancels[t * kCallers + i];
            boost::asio::co_spawn(
                *contexts[t],
                [&, keyIndex]() -> boost::asio::awaitable<void> {
                    const char* key = keyIndex == 0 ? "a" : "b";
                    Slot slot = co_await line.take(key, cancel);
                    if (slot) {
                        ++granted;
                        if (++inside[keyIndex] > static_cast<int>(kBound)) ++overBound;
                        // Hold it across a trip through the scheduler.
                        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                                   boost::asio::use_awaitable);
                        --inside[keyIndex];
                    }
                    ++done;
                },
                boost::asio::detached);
        }
    }
    std::thread canceller([&] {
        for (std::size_t i = 0; i < cancels.size(); i += 3) cancels[i].cancel();
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { contexts[t]->run(); });
    canceller.join();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(done.load(), kThreads * kCallers);
    EXPECT_EQ(overBound.load(), 0);
    EXPECT_GT(granted.load(), kThreads * kCallers / 2) << "callers not cancelled got their turn";
    EXPECT_EQ(line.keys(), 0u);
}

}  // namespace
}  // namespace platform::budget
