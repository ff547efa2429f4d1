// The wait queue as each of its users sees it: the body budget (first
// come), the answer budget (fair by tenant, here one tenant) and the slot
// line (first come per key) park their waiters in it alike, so the same
// cases hold for each: waiters are served in arrival order; a cancelled
// waiter is resumed with nothing, holds nothing and lets the next move up;
// a cancellation after the grant takes nothing away; and a waiter whose
// io_context is destroyed is dropped unresumed while the line goes on.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/cancellation.h"
#include "platform/budget/answer_budget.h"
#include "platform/budget/body_budget.h"
#include "platform/budget/slot_line.h"

namespace platform::budget {
namespace {

namespace asio = boost::asio;

// What one waiter got, once its handler has run.
struct Got {
    bool ran = false;
    Lease lease;
};

// One waiter's way to leave: the handler's cancellation slot, or the
// caller's signal, whichever its budget listens to.
struct Leaving {
    asio::cancellation_signal signal;
    async::Cancellation cancellation;
    void now() {
        signal.emit(asio::cancellation_type::terminal);
        cancellation.cancel();
    }
};

// Records into `got` on `context`; `alive` goes when the handler does.
auto recorder(asio::io_context& context, Got& got, std::shared_ptr<int> alive) {
    return asio::bind_executor(context, [&got, alive = std::move(alive)](Lease lease) {
        got.ran = true;
        got.lease = std::move(lease);
    });
}

// A budget or line with room for one waiter's worth at a time.
class Subject {
public:
    virtual ~Subject() = default;
    // Holds everything: the next waiter waits.
    virtual Lease fill() = 0;
    virtual void wait(asio::io_context& context, Leaving& leaving, Got& got, std::shared_ptr<int> alive) = 0;
    virtual std::size_t waiting() = 0;
};

class Bodies final : public Subject {
public:
    Lease fill() override { return budget_.tryAcquire(100); }
    void wait(asio::io_context& context, Leaving& leaving, Got& got, std::shared_ptr<int> alive) override {
        auto record = recorder(context, got, std::move(alive));
        budget_.acquire(100, asio::bind_cancellation_slot(
                                 leaving.signal.slot(),
                                 asio::bind_executor(context, [record](bool, Lease lease) mutable {
                                     record(std::move(lease));
                                 })));
    }
    std::size_t waiting() override { return budget_.waiting(); }

private:
    BodyBudget budget_{100};
};

class Answers final : public Subject {
public:
    Lease fill() override {
        AnswerBudget::Answer whole(budget_, "tenant");
        EXPECT_TRUE(whole.tryGrow(100));
        whole.use(100);
        return std::move(whole).lease();
    }
    void wait(asio::io_context& context, Leaving& leaving, Got& got, std::shared_ptr<int> alive) override {
        auto& answer = answers_.emplace_back(budget_, "tenant");
        auto record = recorder(context, got, std::move(alive));
        answer.grow(100, asio::bind_cancellation_slot(leaving.signal.slot(),
                                                       asio::bind_executor(context, [record](bool, Lease lease) mutable {
                                                           record(std::move(lease));
                                                       })));
    }
    std::size_t waiting() override { return budget_.waiting(); }

private:
    AnswerBudget budget_{100, 100};
    std::deque<AnswerBudget::Answer> answers_;  // after the budget: they go first
};

class Slots final : public Subject {
public:
    Lease fill() override { return line_.tryTake("tenant"); }
    void wait(asio::io_context& context, Leaving& leaving, Got& got, std::shared_ptr<int> alive) override {
        line_.wait("tenant", leaving.cancellation, recorder(context, got, std::move(alive)));
    }
    std::size_t waiting() override { return line_.waiting("tenant"); }

private:
    SlotLine line_{1};
};

struct Policy {
    const char* name;
    std::function<std::unique_ptr<Subject>()> make;
};

class WaitQueueTest : public ::testing::TestWithParam<Policy> {
protected:
    void SetUp() override { subject = GetParam().make(); }

    // Starts `n` waiters on `context`.
    void startWaiters(asio::io_context& on, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            auto& got = gots.emplace_back();
            auto& leave = leavings.emplace_back();
            subject->wait(on, leave, got, std::make_shared<int>());
        }
    }

    std::unique_ptr<Subject> subject;
    asio::io_context context;
    std::deque<Got> gots;
    std::deque<Leaving> leavings;
};

TEST_P(WaitQueueTest, WaitersAreServedInArrivalOrder) {
    Lease full = subject->fill();
    ASSERT_TRUE(full);
    startWaiters(context, 3);
    context.poll();
    EXPECT_EQ(subject->waiting(), 3u);
    full.reset();
    for (std::size_t turn = 0; turn < 3; ++turn) {
        context.restart();
        context.poll();
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(gots[i].ran, i <= turn) << "turn " << turn << ", waiter " << i;
        }
        ASSERT_TRUE(gots[turn].lease) << "waiter " << turn << " got nothing";
        gots[turn].lease.reset();  // lets the next one through
    }
    EXPECT_EQ(subject->waiting(), 0u);
}

TEST_P(WaitQueueTest, ACancelledWaiterGetsNothingAndTheNextMovesUp) {
    Lease full = subject->fill();
    startWaiters(context, 2);
    leavings[0].now();
    context.poll();
    EXPECT_TRUE(gots[0].ran) << "a cancelled waiter is resumed";
    EXPECT_FALSE(gots[0].lease) << "and holds nothing";
    EXPECT_EQ(subject->waiting(), 1u);
    full.reset();
    context.restart();
    context.poll();
    EXPECT_TRUE(gots[1].lease) << "the waiter behind it is served";
}

TEST_P(WaitQueueTest, ACancellationAfterTheGrantTakesNothingAway) {
    Lease full = subject->fill();
    startWaiters(context, 1);
    full.reset();  // granted; its handler is posted, not run yet
    leavings[0].now();
    context.poll();
    EXPECT_TRUE(gots[0].lease);
}

TEST_P(WaitQueueTest, AWaiterWhoseContextIsGoneIsDroppedAndTheLineGoesOn) {
    Lease full = subject->fill();
    auto alive = std::make_shared<int>();
    std::weak_ptr<int> handlerOfTheGone = alive;
    {
        asio::io_context gone;
        auto& got = gots.emplace_back();
        auto& leave = leavings.emplace_back();
        subject->wait(gone, leave, got, std::move(alive));
        EXPECT_EQ(subject->waiting(), 1u);
    }
    EXPECT_TRUE(handlerOfTheGone.expired()) << "the dropped waiter's handler is let go";
    EXPECT_FALSE(gots[0].ran) << "and never run";
    EXPECT_EQ(subject->waiting(), 0u);
    startWaiters(context, 1);
    full.reset();
    context.poll();
    EXPECT_TRUE(gots[1].lease);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, WaitQueueTest,
    ::testing::Values(Policy{"FirstComeForBodies", [] { return std::unique_ptr<Subject>(new Bodies); }},
                      Policy{"FairByTenantForAnswers", [] { return std::unique_ptr<Subject>(new Answers); }},
                      Policy{"FirstComePerKeyForSlots", [] { return std::unique_ptr<Subject>(new Slots); }}),
    [](const ::testing::TestParamInfo<Policy>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::budget
