// Coalescing across io_context threads: one work per key at a time, every
// caller released with the outcome on its own executor, and a caller hanging
// up failing nobody else.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/singleflight/group.h"

namespace platform::singleflight {
namespace {

namespace asio = boost::asio;
using async::Cancellation;

constexpr int abandoned = -1;

// Liveness bound for waits on other threads; only a broken group reaches it.
bool eventually(const std::function<bool()>& condition) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Two event loops, each on its own thread, as the server runs them.
class Loops {
public:
    explicit Loops(int n) {
        for (int i = 0; i < n; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>());
            guards_.emplace_back(contexts_.back()->get_executor());
        }
        for (auto& context : contexts_) threads_.emplace_back([&context] { context->run(); });
    }
    // Stops rather than drains, so a failed test cannot hang on a caller
    // that never got its answer.
    ~Loops() {
        guards_.clear();
        for (auto& context : contexts_) context->stop();
        for (auto& thread : threads_) thread.join();
    }
    asio::io_context& operator[](std::size_t i) { return *contexts_[i % contexts_.size()]; }

private:
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
};

// Suspends until `signal` fires.
asio::awaitable<void> until(Cancellation signal) {
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    auto subscription = signal.subscribe([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

struct Answer {
    std::string caller;
    std::optional<int> value;  // nothing: run threw
    bool onOwnLoop = false;
};

// What every caller got, filled from the loops' threads.
class Answers {
public:
    void add(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }
    bool waitFor(std::size_t n) const {
        return eventually([&] { return count() >= n; });
    }
    std::optional<Answer> of(const std::string& caller) const {
        std::lock_guard lock(mutex_);
        for (const auto& answer : answers_) {
            if (answer.caller == caller) return answer;
        }
        return std::nullopt;
    }
    std::vector<Answer> all() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Answer> answers_;
};

using Work = Group<int>::Work;

void spawnCaller(asio::io_context& loop, Group<int>& group, std::string key, std::string name, Cancellation caller,
                 Work work, Answers& answers) {
    asio::co_spawn(
        loop,
        [&loop, &group, &answers, key = std::move(key), name = std::move(name), caller = std::move(caller),
         work = std::move(work)]() -> asio::awaitable<void> {
            Answer answer{name, std::nullopt, false};
            try {
                answer.value = co_await group.run(key, caller, work, [] { return abandoned; });
            } catch (const std::exception&) {
            }
            answer.onOwnLoop = loop.get_executor().running_in_this_thread();
            answers.add(std::move(answer));
        },
        asio::detached);
}

// A work that counts its runs, waits for `gate` and answers `value`.
Work gatedWork(std::atomic<int>& runs, Cancellation gate, int value) {
    return [&runs, gate, value](Cancellation) -> asio::awaitable<int> {
        ++runs;
        co_await until(gate);
        co_return value;
    };
}

// The setup every test shares: two loops as the server runs them, one
// group, what the callers got, and a gate for gated works. The loops are
// declared last so that their threads stop before the rest is destroyed.
class GroupTest : public ::testing::Test {
protected:
    Group<int> group;
    Answers answers;
    std::atomic<int> runs{0};
    Cancellation gate;
    Loops loops{2};
};

TEST_F(GroupTest, SameKeyOnManyThreadsRunsOneWorkAndEveryoneGetsItsOutcome) {
    constexpr int callers = 16;
    for (int i = 0; i < callers; ++i) {
        spawnCaller(loops[i], group, "key", "c" + std::to_string(i), Cancellation(), gatedWork(runs, gate, 42), answers);
    }
    ASSERT_TRUE(eventually([&] { return group.callers("key") == callers; }));
    gate.cancel();
    ASSERT_TRUE(answers.waitFor(callers));
    EXPECT_EQ(runs.load(), 1);
    for (const auto& answer : answers.all()) {
        EXPECT_EQ(answer.value, 42) << answer.caller;
        EXPECT_TRUE(answer.onOwnLoop) << answer.caller << " resumed on a foreign thread";
    }
    EXPECT_EQ(group.size(), 0U);

    // The key is gone: the next caller starts a call of its own.
    Cancellation open;
    open.cancel();
    spawnCaller(loops[1], group, "key", "later", Cancellation(), gatedWork(runs, open, 7), answers);
    ASSERT_TRUE(answers.waitFor(callers + 1));
    EXPECT_EQ(answers.of("later")->value, 7);
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(GroupTest, DifferentKeysRunInParallel) {
    spawnCaller(loops[0], group, "a", "a", Cancellation(), gatedWork(runs, gate, 1), answers);
    spawnCaller(loops[1], group, "b", "b", Cancellation(), gatedWork(runs, gate, 2), answers);
    // Both works are under way at once before either may finish.
    EXPECT_TRUE(eventually([&] { return runs.load() == 2 && group.size() == 2; }));
    gate.cancel();
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(answers.of("a")->value, 1);
    EXPECT_EQ(answers.of("b")->value, 2);
}

TEST_F(GroupTest, WorkThatThrowsReleasesEveryoneAndRemovesTheKey) {
    Work failing = [&](Cancellation) -> asio::awaitable<int> {
        ++runs;
        co_await until(gate);
        throw std::runtime_error("peer failed");
    };
    spawnCaller(loops[0], group, "key", "starter", Cancellation(), failing, answers);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    for (int i = 0; i < 4; ++i) {
        spawnCaller(loops[i], group, "key", "joined" + std::to_string(i), Cancellation(), failing, answers);
    }
    ASSERT_TRUE(eventually([&] { return group.callers("key") == 5; }));
    gate.cancel();
    ASSERT_TRUE(answers.waitFor(5));
    EXPECT_EQ(answers.of("starter")->value, std::nullopt) << "the starter rethrows";
    for (int i = 0; i < 4; ++i) EXPECT_EQ(answers.of("joined" + std::to_string(i))->value, abandoned);
    EXPECT_EQ(group.size(), 0U);

    spawnCaller(loops[1], group, "key", "after", Cancellation(), gatedWork(runs, gate, 5), answers);
    ASSERT_TRUE(answers.waitFor(6));
    EXPECT_EQ(answers.of("after")->value, 5);
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(GroupTest, CancelledStarterKeepsTheWorkGoingForJoinedCallers) {
    std::atomic<bool> sharedFired{false};
    Cancellation starter;
    Work work = [&](Cancellation shared) -> asio::awaitable<int> {
        ++runs;
        co_await until(gate);
        sharedFired = shared.cancelled();
        co_return 42;
    };
    spawnCaller(loops[0], group, "key", "starter", starter, work, answers);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    spawnCaller(loops[1], group, "key", "joined", Cancellation(), work, answers);
    ASSERT_TRUE(eventually([&] { return group.callers("key") == 2; }));

    starter.cancel();
    EXPECT_EQ(group.callers("key"), 1U);
    gate.cancel();
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_FALSE(sharedFired.load());
    EXPECT_EQ(answers.of("joined")->value, 42);
    EXPECT_EQ(answers.of("starter")->value, 42);
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(GroupTest, CancelledJoinedCallerLeavesAtOnceAndTheOthersStillGetTheOutcome) {
    std::atomic<bool> sharedFired{false};
    Cancellation leaving;
    Work work = [&](Cancellation shared) -> asio::awaitable<int> {
        ++runs;
        co_await until(gate);
        sharedFired = shared.cancelled();
        co_return 42;
    };
    spawnCaller(loops[0], group, "key", "starter", Cancellation(), work, answers);
    ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
    spawnCaller(loops[1], group, "key", "leaving", leaving, work, answers);
    spawnCaller(loops[0], group, "key", "staying", Cancellation(), work, answers);
    ASSERT_TRUE(eventually([&] { return group.callers("key") == 3; }));

    leaving.cancel();
    ASSERT_TRUE(answers.waitFor(1)) << "the cancelled caller does not wait for the work";
    EXPECT_EQ(answers.of("leaving")->value, abandoned);
    EXPECT_TRUE(answers.of("leaving")->onOwnLoop);
    EXPECT_EQ(group.callers("key"), 2U);

    gate.cancel();
    ASSERT_TRUE(answers.waitFor(3));
    EXPECT_FALSE(sharedFired.load());
    EXPECT_EQ(answers.of("starter")->value, 42);
    EXPECT_EQ(answers.of("staying")->value, 42);
}

TEST_F(GroupTest, WhenEveryCallerHasGoneTheWorkIsCancelledAndNewCallersStartAfresh) {
    Cancellation windDown;
    // The first call waits for its shared cancellation, then for `windDown`;
    // later calls answer at once.
    Work work = [&](Cancellation shared) -> asio::awaitable<int> {
        if (++runs > 1) co_return 7;
        co_await until(shared);
        co_await until(windDown);
        co_return -2;
    };
    std::vector<Cancellation> cancellations(4);
    for (std::size_t i = 0; i < cancellations.size(); ++i) {
        spawnCaller(loops[i], group, "key", "c" + std::to_string(i), cancellations[i], work, answers);
        ASSERT_TRUE(eventually([&] { return group.callers("key") == i + 1; }));
    }
    for (auto& cancellation : cancellations) cancellation.cancel();
    EXPECT_EQ(group.size(), 0U) << "the abandoned call leaves the group at once";
    ASSERT_TRUE(answers.waitFor(3));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(answers.of("c" + std::to_string(i))->value, abandoned);

    // While the abandoned work winds down, a new caller starts its own call.
    spawnCaller(loops[1], group, "key", "newcomer", Cancellation(), work, answers);
    ASSERT_TRUE(answers.waitFor(4));
    EXPECT_EQ(answers.of("newcomer")->value, 7);

    windDown.cancel();
    ASSERT_TRUE(answers.waitFor(5));
    EXPECT_EQ(answers.of("c0")->value, -2) << "the starter returns what the work returned";
    EXPECT_EQ(group.size(), 0U);
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(GroupTest, CallerAlreadyCancelledStartsNothing) {
    Cancellation gone;
    gone.cancel();
    spawnCaller(loops[0], group, "key", "gone", gone, gatedWork(runs, Cancellation(), 1), answers);
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.of("gone")->value, abandoned);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(group.size(), 0U);
}

TEST_F(GroupTest, StarterWhoseCoroutineIsDestroyedReleasesJoinedCallersAndTheKey) {
    Loops joinedLoop(1);
    auto starterLoop = std::make_unique<asio::io_context>();
    auto guard = asio::make_work_guard(*starterLoop);
    std::thread starterThread([&starterLoop] { starterLoop->run(); });
    // The gate never opens: the starter stays suspended in its work.
    spawnCaller(*starterLoop, group, "key", "starter", Cancellation(), gatedWork(runs, Cancellation(), 1), answers);
    const bool started = eventually([&] { return runs.load() == 1; });
    spawnCaller(joinedLoop[0], group, "key", "joined", Cancellation(), gatedWork(runs, Cancellation(), 2), answers);
    const bool joined = eventually([&] { return group.callers("key") == 2; });
    guard.reset();
    starterLoop->stop();
    starterThread.join();
    starterLoop.reset();  // destroys the suspended starter and its work
    ASSERT_TRUE(started && joined);

    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.of("joined")->value, abandoned);
    EXPECT_FALSE(answers.of("starter").has_value());
    EXPECT_EQ(group.size(), 0U);
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(GroupTest, ManyKeysUnderWayAtOnceEachRunOnceForTheirOwnCallers) {
    constexpr int keys = 300;  // more than the table starts with
    for (int k = 0; k < keys; ++k) {
        for (int c = 0; c < 2; ++c) {
            spawnCaller(loops[c], group, "key" + std::to_string(k), std::to_string(k) + "/" + std::to_string(c),
                        Cancellation(), gatedWork(runs, gate, k), answers);
        }
    }
    ASSERT_TRUE(eventually([&] {
        std::size_t waiting = 0;
        for (int k = 0; k < keys; ++k) waiting += group.callers("key" + std::to_string(k));
        return waiting == 2 * keys;
    }));
    EXPECT_EQ(group.size(), static_cast<std::size_t>(keys));
    gate.cancel();
    ASSERT_TRUE(answers.waitFor(2 * keys));
    EXPECT_EQ(runs.load(), keys);
    for (int k = 0; k < keys; ++k) {
        for (int c = 0; c < 2; ++c) {
            const auto answer = answers.of(std::to_string(k) + "/" + std::to_string(c));
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->value, k);
        }
    }
    EXPECT_EQ(group.size(), 0U);
}

constexpr int quiet = 1;
constexpr int alreadyFired = 99;

// Calls one after another on one loop; each work reports what its shared
// signal looks like. A signal is handed to a later call only when nobody
// else can have seen it: one that fired or that a work kept must never be.
TEST_F(GroupTest, EveryCallGetsASharedSignalThatNobodyElseHoldsOrFired) {
    std::optional<Cancellation> kept;
    auto report = [](Cancellation shared) -> asio::awaitable<int> { co_return shared.cancelled() ? alreadyFired : quiet; };
    auto runOne = [&](const std::string& name, Cancellation caller, Work work) {
        const std::size_t before = answers.count();
        spawnCaller(loops[0], group, "key", name, std::move(caller), std::move(work), answers);
        return answers.waitFor(before + 1);
    };

    // A plain call: its signal may be handed on.
    ASSERT_TRUE(runOne("plain", Cancellation(), report));
    ASSERT_TRUE(runOne("after plain", Cancellation(), report));
    EXPECT_EQ(answers.of("after plain")->value, quiet);

    // A work that keeps its signal; firing it later must reach no later call.
    ASSERT_TRUE(runOne("keeper", Cancellation(), [&kept](Cancellation shared) -> asio::awaitable<int> {
        kept = shared;
        co_return quiet;
    }));
    kept->cancel();
    ASSERT_TRUE(runOne("after keeper", Cancellation(), report));
    EXPECT_EQ(answers.of("after keeper")->value, quiet);

    // A starter that hangs up alone: the signal fires and stays fired.
    Cancellation leaving;
    ASSERT_TRUE(runOne("hung up", leaving, [&leaving](Cancellation shared) -> asio::awaitable<int> {
        leaving.cancel();
        co_return shared.cancelled() ? 5 : 0;
    }));
    EXPECT_EQ(answers.of("hung up")->value, 5);
    ASSERT_TRUE(runOne("after hang-up", Cancellation(), report));
    EXPECT_EQ(answers.of("after hang-up")->value, quiet);
    EXPECT_EQ(group.size(), 0U);
}

}  // namespace
}  // namespace platform::singleflight
