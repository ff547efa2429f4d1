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

TEST(Group, SameKeyOnManyThreadsRunsOneWorkAndEveryoneGetsItsOutcome) {
    Loops loops(2);
    Group<int> group;
    Answers answers;
    std::atomic<int> runs{0};
    Cancellation gate;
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

TEST(Group, DifferentKeysRunInParallel) {
    Loops loops(2);
    Group<int> group;
    Answers answers;
    std::atomic<int> runs{0};
    Cancellation gate;
    spawnCaller(loops[0], group, "a", "a", Cancellation(), gatedWork(runs, gate, 1), answers);
    spawnCaller(loops[1], group, "b", "b", Cancellation(), gatedWork(runs, gate, 2), answers);
    // Both works are under way at once before either may finish.
    EXPECT_TRUE(eventually([&] { return runs.load() == 2 && group.size() == 2; }));
    gate.cancel();
    ASSERT_TRUE(answers.waitFor(2));
    EXPECT_EQ(answers.of("a")->value, 1);
    EXPECT_EQ(answers.of("b")->value, 2);
}

TEST(Group, WorkThatThrowsReleasesEveryoneAndRemovesTheKey) {
    Loops loops(2);
    Group<int> group;
    Answers answers;
    std::atomic<int> runs{0};
    Cancellation gate;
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

TEST(Group, CancelledStarterKeepsTheWorkGoingForJoinedCallers) {
    Loops loops(2);
    Group<int> group;
    Answers answers;
    std::atomic<int> runs{0};
    std::atomic<bool> sharedFired{false};
    Cancellation gate;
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

TEST(Group, CancelledJoinedCallerLeavesAtOnceAndTheOthersStillGetTheOutcome) {
    Loops loops(2);
    Group<int> group;
    Answers answers;
    std::atomic<int> runs{0};
    std::atomic<bool> sharedFired{false};
    Cancellation gate;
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

TEST(Group, WhenEveryCallerHasGoneTheWorkIsCancelledAndNewCallersStartAfresh) {
    Loops loops(2);
    Group<int> group;
    Answers answers;
    std::atomic<int> runs{0};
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

TEST(Group, CallerAlreadyCancelledStartsNothing) {
    Loops loops(1);
    Group<int> group;
    Answers answers;
    std::atomic<int> runs{0};
    Cancellation gone;
    gone.cancel();
    spawnCaller(loops[0], group, "key", "gone", gone, gatedWork(runs, Cancellation(), 1), answers);
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.of("gone")->value, abandoned);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(group.size(), 0U);
}

}  // namespace
}  // namespace platform::singleflight
