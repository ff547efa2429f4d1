// The answer budget on its own: room in arrival order within a key, one key
// unable to keep another waiting, the first answer in line going beyond the
// budget, a cancelled wait taking nothing, and answers that each hold part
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

#include "platform/httpclient/answer_budget.h"

namespace platform::httpclient {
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
                             slot, asio::bind_executor(io, [&w, &order](bool granted, platform::Lease grant) {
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

TEST_F(AnswerBudgetTest, TheOldestAnswerGoesBeyondTheBudgetOneAtATime) {
    AnswerBudget& budget = budget_.emplace(100, 100);
    auto big = std::make_unique<AnswerBudget::Answer>(budget, "a");
    AnswerBudget::Answer younger(budget, "a");
    ASSERT_TRUE(younger.tryGrow(50));
    ASSERT_TRUE(big->tryGrow(50));
    big->use(50);
    // `big` needs more than is free and is the oldest answer: it goes beyond.
    std::optional<bool> granted;
    asio::post(io_, [&] {
        big->grow(1000, asio::bind_executor(io_, [&](bool ok, platform::Lease grant) {
                      granted = ok;
                      big->add(std::move(grant));
                  }));
    });
    settle();
    ASSERT_EQ(granted, std::optional<bool>(true));
    EXPECT_EQ(budget.used(), 50u) << "the room it held within the budget went back";
    EXPECT_EQ(budget.beyond(), 1050u);
    EXPECT_TRUE(big->tryGrow(1 << 20)) << "it goes on beyond the budget until it is whole";
    big->use(1000 + (1 << 20));
    platform::Lease lease = std::move(*big).lease();
    big.reset();
    EXPECT_EQ(lease.bytes(), 1050u + (1 << 20));

    // `younger` is now the oldest answer not yet whole; it fills the budget and
    // needs more, but goes beyond only once the lease has gone.
    ASSERT_TRUE(younger.tryGrow(50));
    Waiting next(budget, "b");  // stands for `younger`'s next step
    std::vector<Waiting*> order;
    asio::post(io_, [&] {
        younger.grow(10, asio::bind_executor(io_, [&](bool ok, platform::Lease grant) {
                         granted = ok;
                         younger.add(std::move(grant));
                     }));
        waitFor(io_, next, 10, order);
    });
    granted.reset();
    settle();
    EXPECT_FALSE(granted.has_value());
    lease.reset();  // the big answer has been sent
    settle();
    EXPECT_EQ(granted, std::optional<bool>(true));
    EXPECT_EQ(budget.beyond(), 110u);
    EXPECT_EQ(budget.used(), 10u) << "the room `younger` held went to the next waiter";
    EXPECT_EQ(order, std::vector<Waiting*>{&next});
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
    EXPECT_EQ(cancelled->answer.room(), 0u);

    cancelled.reset();
    EXPECT_EQ(budget.used(), 100u);
    EXPECT_EQ(budget.keys(), 1u) << "only the key of the answer still held";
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
                        platform::Lease lease = std::move(answer).lease();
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
}  // namespace platform::httpclient
