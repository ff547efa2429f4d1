// The answer budget on its own: room in arrival order within a key, one key
// unable to keep another waiting, who may go beyond the budget (or a key's
// share) and when, a cancelled wait taking nothing, and answers that each hold part
// of the budget while waiting for more all finishing, on several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/budget/answer_budget.h"

namespace platform::budget {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One answer waiting for room: records when (in what order) it got it.
struct Waiting {
    Waiting(AnswerBudget& budget, std::string key) : answer(budget, key) {}
    AnswerBudget::Answer answer;
    std::optional<bool> granted;
};

// Completes on `io`, as a coroutine of that context would.
void waitFor(asio::io_context& io, Waiting& w, std::size_t bytes, std::vector<Waiting*>& order,
             asio::cancellation_slot slot = {}) {
    w.answer.grow(bytes, asio::bind_cancellation_slot(
                             slot, asio::bind_executor(io, [&w, &order](bool granted, Lease grant) {
                                 w.granted = granted;
                                 if (granted) order.push_back(&w);
                                 w.answer.add(std::move(grant));
                             })));
}

class AnswerBudgetTest : public ::testing::Test {
protected:
    void settle() {
        io_.restart();
        io_.poll();
    }
    // Made before the context, so that grants still queued on it go back
    // to a budget that is still there.
    std::optional<AnswerBudget> budget_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
};

TEST_F(AnswerBudgetTest, WaitingAnswersGetRoomOldestFirst) {
    AnswerBudget& budget = budget_.emplace(100, 100);
    auto first = std::make_unique<AnswerBudget::Answer>(budget, "a");
    ASSERT_TRUE(first->tryGrow(100));
    std::vector<Waiting*> order;
    Waiting second(budget, "a"), third(budget, "a"), fourth(budget, "a");
    asio::post(io_, [&] {
        waitFor(io_, third, 30, order);
        waitFor(io_, fourth, 30, order);
        waitFor(io_, second, 30, order);  // asks last, but its answer began before theirs
    });
    settle();
    EXPECT_TRUE(order.empty()) << "only the oldest answer may go beyond the budget, and it does not wait";
    EXPECT_EQ(budget.waiting(), 3u);
    AnswerBudget::Answer late(budget, "a");
    EXPECT_FALSE(late.tryGrow(1)) << "a newcomer does not overtake the older answers that wait";

    first.reset();  // its 100 bytes go back
    settle();
    EXPECT_EQ(order, (std::vector<Waiting*>{&second, &third, &fourth}));
    EXPECT_EQ(budget.used(), 90u);
    EXPECT_EQ(budget.beyond(), 0u);
}

TEST_F(AnswerBudgetTest, OneKeyAtItsShareDoesNotKeepAnotherWaiting) {
    AnswerBudget& budget = budget_.emplace(100, 40);
    AnswerBudget::Answer hog(budget, "attacker");
    ASSERT_TRUE(hog.tryGrow(40));
    EXPECT_FALSE(hog.tryGrow(1)) << "the key's share is used up";
    std::vector<Waiting*> order;
    Waiting more(budget, "attacker");
    asio::post(io_, [&] { waitFor(io_, more, 20, order); });
    settle();
    EXPECT_FALSE(more.granted.has_value());

    AnswerBudget::Answer honest(budget, "honest");
    EXPECT_TRUE(honest.tryGrow(40)) << "another key still has its share";
    EXPECT_FALSE(honest.tryGrow(1));
    EXPECT_EQ(budget.used(), 80u);
}

// Asks for `bytes` more and takes them once granted; records whether it was.
void growFor(asio::io_context& io, AnswerBudget::Answer& answer, std::size_t bytes, std::optional<bool>& granted) {
    answer.grow(bytes, asio::bind_executor(io, [&answer, &granted](bool ok, Lease grant) {
                    granted = ok;
                    answer.add(std::move(grant));
                }));
}

// A whole answer of `bytes` whose caller has not taken it yet.
Lease wholeAnswer(AnswerBudget& budget, const std::string& key, std::size_t bytes) {
    AnswerBudget::Answer answer(budget, key);
    EXPECT_TRUE(answer.tryGrow(bytes));
    answer.use(bytes);
    return std::move(answer).lease();
}

TEST_F(AnswerBudgetTest, WhenAllRoomWaitsTheFirstInLineGoesBeyondOneAtATime) {
    AnswerBudget& budget = budget_.emplace(100, 100);
    auto big = std::make_unique<AnswerBudget::Answer>(budget, "a");
    AnswerBudget::Answer younger(budget, "a");
    ASSERT_TRUE(younger.tryGrow(50));
    ASSERT_TRUE(big->tryGrow(50));
    big->use(50);
    std::optional<bool> bigGranted, youngerGranted;
    asio::post(io_, [&] { growFor(io_, *big, 1000, bigGranted); });
    settle();
    EXPECT_FALSE(bigGranted.has_value()) << "the room `younger` holds may still move: nobody goes beyond";

    // Now every byte within the budget waits: the first in line goes beyond.
    asio::post(io_, [&] { growFor(io_, younger, 10, youngerGranted); });
    settle();
    ASSERT_EQ(bigGranted, std::optional<bool>(true));
    EXPECT_EQ(youngerGranted, std::optional<bool>(true)) << "the room `big` held within went back";
    EXPECT_EQ(budget.used(), 60u);
    EXPECT_EQ(budget.beyond(), 1050u);
    EXPECT_TRUE(big->tryGrow(1 << 20)) << "it goes on beyond the budget until it is whole";
    big->use(1000 + (1 << 20));
    Lease lease = std::move(*big).lease();
    big.reset();
    EXPECT_EQ(lease.bytes(), 1050u + (1 << 20));

    // All room waits again, but the one answer beyond is taken until its lease goes.
    AnswerBudget::Answer other(budget, "c");
    ASSERT_TRUE(other.tryGrow(40));
    std::optional<bool> otherGranted;
    youngerGranted.reset();
    asio::post(io_, [&] {
        growFor(io_, younger, 100, youngerGranted);
        growFor(io_, other, 10, otherGranted);
    });
    settle();
    EXPECT_FALSE(youngerGranted.has_value());
    EXPECT_FALSE(otherGranted.has_value());
    lease.reset();  // the big answer has been sent
    settle();
    // `younger` is first in line, but `other`'s project is below its share.
    EXPECT_EQ(otherGranted, std::optional<bool>(true)) << "a project below its share goes first";
    EXPECT_FALSE(youngerGranted.has_value());
    EXPECT_EQ(budget.beyond(), 50u);
    EXPECT_EQ(budget.used(), 60u);
    other.use(50);
    Lease otherSent = std::move(other).lease();
    otherSent.reset();
    settle();
    EXPECT_EQ(youngerGranted, std::optional<bool>(true)) << "then the first in line, on whose room nothing moves";
    EXPECT_EQ(budget.beyond(), 160u);
    EXPECT_EQ(budget.used(), 0u);
}

// Four projects fill the budget with answers their callers leave unread, one of
// them below its share: the answer beyond the budget goes to none of them, but to
// a fifth project, even past an older answer that has not begun to arrive.
TEST_F(AnswerBudgetTest, TheAnswerBeyondTheBudgetGoesOnlyToAProjectBelowItsShareWithNothingUnread) {
    AnswerBudget& budget = budget_.emplace(100, 30);
    AnswerBudget::Answer notBegun(budget, "p6");
    std::vector<Lease> unread;
    std::vector<std::unique_ptr<AnswerBudget::Answer>> partial;
    std::vector<std::optional<bool>> partialGranted(4);
    for (int p = 1; p <= 4; ++p) {
        const std::string key = "p" + std::to_string(p);
        unread.push_back(wholeAnswer(budget, key, p < 4 ? 25 : 5));
        partial.push_back(std::make_unique<AnswerBudget::Answer>(budget, key));
        ASSERT_TRUE(partial.back()->tryGrow(5));
        partial.back()->use(5);
    }
    ASSERT_EQ(budget.used(), 100u);
    asio::post(io_, [&] {
        for (std::size_t i = 0; i < partial.size(); ++i) growFor(io_, *partial[i], 5, partialGranted[i]);
    });
    settle();
    for (const auto& granted : partialGranted) {
        EXPECT_FALSE(granted.has_value()) << "p4 is below its share, but leaves an answer unread";
    }

    AnswerBudget::Answer fifth(budget, "p5");
    std::optional<bool> fifthGranted;
    asio::post(io_, [&] { growFor(io_, fifth, 5, fifthGranted); });
    settle();
    EXPECT_EQ(fifthGranted, std::optional<bool>(true));
    EXPECT_EQ(budget.beyond(), 5u);
    EXPECT_TRUE(fifth.tryGrow(1000)) << "it goes on beyond until it is whole";
    fifth.use(1005);
    Lease sent = std::move(fifth).lease();
    for (const auto& granted : partialGranted) EXPECT_FALSE(granted.has_value());

    // The fifth project's next answer has it again once the first has been sent.
    AnswerBudget::Answer next(budget, "p5");
    std::optional<bool> nextGranted;
    asio::post(io_, [&] { growFor(io_, next, 5, nextGranted); });
    settle();
    EXPECT_FALSE(nextGranted.has_value()) << "one answer beyond the budget at a time";
    sent.reset();
    settle();
    EXPECT_EQ(nextGranted, std::optional<bool>(true));
    for (const auto& granted : partialGranted) EXPECT_FALSE(granted.has_value());
}

// The budget of 20 is full with two projects' unread answers, so that every
// answer after them waits for the one allowed beyond it.
class BeyondTurnTest : public AnswerBudgetTest {
protected:
    BeyondTurnTest()
        : budget(budget_.emplace(20, 10)), full1(wholeAnswer(budget, "k1", 10)), full2(wholeAnswer(budget, "k2", 10)) {}

    // An answer of `key` that goes beyond the budget, handed over whole.
    Lease answerBeyond(const std::string& key) {
        AnswerBudget::Answer answer(budget, key);
        std::optional<bool> granted;
        asio::post(io_, [&] { growFor(io_, answer, 5, granted); });
        settle();
        EXPECT_EQ(granted, std::optional<bool>(true)) << key;
        answer.use(5);
        return std::move(answer).lease();
    }

    // Answers of x and of y (younger) ask while `holder` goes beyond, and
    // then it is sent.
    void askWhileHeld(Lease& holder) {
        auto& older = x.emplace(budget, "x");
        auto& younger = y.emplace(budget, "y");
        asio::post(io_, [&] {
            growFor(io_, older, 5, xGranted);
            growFor(io_, younger, 5, yGranted);
        });
        settle();
        holder.reset();
        settle();
    }

    AnswerBudget& budget;
    Lease full1, full2;
    std::optional<AnswerBudget::Answer> x, y;
    std::optional<bool> xGranted, yGranted;
};

TEST_F(BeyondTurnTest, TheProjectThatWentBeyondLeastRecentlyGoesFirst) {
    Lease xSent = answerBeyond("x");
    askWhileHeld(xSent);
    EXPECT_EQ(yGranted, std::optional<bool>(true)) << "y never had it; x had it last";
    EXPECT_FALSE(xGranted.has_value());
}

TEST_F(BeyondTurnTest, AProjectKeepsItsTurnOnceAllItsAnswersHaveGone) {
    answerBeyond("x").reset();  // nothing of x's first answer is left
    Lease zSent = answerBeyond("z");
    askWhileHeld(zSent);
    EXPECT_EQ(yGranted, std::optional<bool>(true)) << "y never had it; x had it before z";
    EXPECT_FALSE(xGranted.has_value());
}

TEST_F(AnswerBudgetTest, AProjectStuckOnItselfTakesFreeRoomBeyondItsShare) {
    AnswerBudget& budget = budget_.emplace(100, 20);
    AnswerBudget::Answer a1(budget, "a"), a2(budget, "a");
    ASSERT_TRUE(a1.tryGrow(10));
    ASSERT_TRUE(a2.tryGrow(10));
    a1.use(10);
    a2.use(10);
    std::optional<bool> a1Granted, a2Granted;
    asio::post(io_, [&] { growFor(io_, a1, 5, a1Granted); });
    settle();
    EXPECT_FALSE(a1Granted.has_value()) << "a2 may still finish and free the share";
    asio::post(io_, [&] { growFor(io_, a2, 5, a2Granted); });
    settle();
    EXPECT_EQ(a1Granted, std::optional<bool>(true)) << "both wait on each other: the first goes on";
    EXPECT_FALSE(a2Granted.has_value());
    EXPECT_EQ(budget.used(), 25u);
    EXPECT_EQ(budget.beyond(), 0u) << "from room of the budget, not beyond it";
}

TEST_F(AnswerBudgetTest, ACancelledWaitTakesNothing) {
    AnswerBudget& budget = budget_.emplace(100, 100);
    AnswerBudget::Answer full(budget, "a");
    ASSERT_TRUE(full.tryGrow(100));
    std::vector<Waiting*> order;
    auto cancelled = std::make_unique<Waiting>(budget, "a");
    asio::cancellation_signal signal;
    asio::post(io_, [&] { waitFor(io_, *cancelled, 10, order, signal.slot()); });
    settle();
    EXPECT_EQ(budget.waiting(), 1u);
    asio::post(io_, [&] { signal.emit(asio::cancellation_type::terminal); });
    settle();
    EXPECT_EQ(cancelled->granted, std::optional<bool>(false));
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_EQ(cancelled->answer.spare(), 0u);

    cancelled.reset();
    EXPECT_EQ(budget.used(), 100u);
    EXPECT_EQ(budget.keys(), 1u) << "only the key of the answer still held";
}

// An answer waiting for room whose io_context is destroyed (a server's
// workers go one after the other) leaves the line with its coroutine: the
// room freed afterwards goes to nobody on a context that is gone, and what
// the answer held goes back.
TEST_F(AnswerBudgetTest, AWaitWhoseContextIsGoneLeavesTheLine) {
    AnswerBudget& budget = budget_.emplace(100, 100);
    std::optional<AnswerBudget::Answer> full(std::in_place, budget, "a");
    ASSERT_TRUE(full->tryGrow(90));
    // "b" has a whole answer unread, so its next one may not go beyond.
    Lease unread;
    {
        AnswerBudget::Answer whole(budget, "b");
        ASSERT_TRUE(whole.tryGrow(10));
        whole.use(10);
        unread = std::move(whole).lease();
    }
    {
        asio::io_context gone;
        asio::co_spawn(
            gone,
            [&]() -> asio::awaitable<void> {
                AnswerBudget::Answer answer(budget, "b");
                auto [granted, grant] = co_await answer.grow(10, asio::as_tuple(asio::use_awaitable));
                ADD_FAILURE() << "resumed after its context went away";
            },
            asio::detached);
        gone.poll();
        EXPECT_EQ(budget.waiting(), 1u);
    }
    EXPECT_EQ(budget.waiting(), 0u) << "the wait leaves the line with its context";
    full.reset();
    unread.reset();
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.keys(), 0u);
}

// Every answer grows in steps, holding what it has while it waits for more,
// and gives everything back a moment after it is whole: together they need
// far more than the budget, and all of them finish.
TEST(AnswerBudgetConcurrencyTest, PartialAnswersNeverWaitOnEachOtherForEver) {
    AnswerBudget budget(64 * 1024, 16 * 1024);
    constexpr int kThreads = 3;
    constexpr int kAnswersPerThread = 24;
    constexpr std::size_t kStep = 4 * 1024;
    constexpr int kSteps = 8;  // 32 KiB each: twice a key's share
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            asio::io_context io;
            for (int i = 0; i < kAnswersPerThread; ++i) {
                const std::string key = "tenant-" + std::to_string((t + i) % 3);
                asio::co_spawn(
                    io,
                    [&, key]() -> asio::awaitable<void> {
                        AnswerBudget::Answer answer(budget, key);
                        for (int step = 0; step < kSteps; ++step) {
                            if (!answer.tryGrow(kStep)) {
                                auto [granted, grant] =
                                    co_await answer.grow(kStep, asio::as_tuple(asio::use_awaitable));
                                if (!granted) co_return;
                                answer.add(std::move(grant));
                            }
                            answer.use(kStep);
                        }
                        Lease lease = std::move(answer).lease();
                        asio::steady_timer sent(co_await asio::this_coro::executor, 1ms);
                        co_await sent.async_wait(asio::use_awaitable);
                        ++finished;
                    },
                    asio::detached);
            }
            io.run_for(20s);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(finished.load(), kThreads * kAnswersPerThread);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.beyond(), 0u);
    EXPECT_EQ(budget.keys(), 0u);
}

}  // namespace
}  // namespace platform::budget
