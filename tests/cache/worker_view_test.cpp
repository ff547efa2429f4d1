// A worker's view of the identity cache answers as the shared cache does:
// same values, same expiry, and nothing the shared cache removed is served
// after the removal returned, whichever way it was removed.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cache/worker_view.h"

namespace platform::cache {
namespace {

using std::chrono::seconds;

struct ManualClock {
    TimePoint now{std::chrono::hours(1)};
    std::function<TimePoint()> fn() {
        return [this] { return now; };
    }
};

// The view's answer in the form of the shared one, to compare the two.
struct Answer {
    std::optional<std::string> value;
    std::optional<TimePoint> expires;
    bool operator==(const Answer&) const = default;
};
Answer fromView(WorkerView& view, const std::string& key) {
    auto found = view.get(key);
    if (!found) return {};
    return {std::string(found->value), found->expires};
}
Answer fromShared(Cache& cache, const std::string& key) {
    auto found = cache.get(key);
    if (!found) return {};
    return {*found->value, found->expires};
}

// After each step, both views (one warmed on every key before the step)
// answer every key as the shared cache does.
TEST(WorkerView, AnswersAsTheSharedCacheAfterEveryKindOfChange) {
    ManualClock clock;
    Cache shared(3, clock.fn());
    WorkerView warm(shared, 16);
    WorkerView cold(shared, 16);
    const std::vector<std::string> keys{"a", "b", "c", "d", "e"};
    struct Step {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Step> steps{
        {"store a", [&] { shared.set("a", "A1", seconds(10)); }},
        {"store b", [&] { shared.set("b", "B1", seconds(20)); }},
        {"replace a", [&] { shared.set("a", "A2", seconds(30)); }},
        {"delete b", [&] { shared.del("b"); }},
        {"store c, d", [&] {
             shared.set("c", "C1", seconds(10));
             shared.set("d", "D1", seconds(10));
         }},
        {"store e: evicts the least recently used", [&] { shared.set("e", "E1", seconds(10)); }},
        {"a expires", [&] { clock.now += seconds(31); }},
        {"expired a deleted", [&] { shared.del("a"); }},
        {"delete of a missing key", [&] { shared.del("zz"); }},
        {"store b again", [&] { shared.set("b", "B2", seconds(5)); }},
    };
    for (const auto& step : steps) {
        for (const auto& key : keys) (void)warm.get(key);
        step.apply();
        for (const auto& key : keys) {
            const Answer expected = fromShared(shared, key);
            EXPECT_EQ(fromView(warm, key), expected) << step.what << ", key " << key;
            EXPECT_EQ(fromView(cold, key), expected) << step.what << ", key " << key;
        }
    }
}

TEST(WorkerView, HitsStayOffTheSharedCacheUntilItRemovesSomething) {
    Cache shared(10);
    shared.set("k", "v", seconds(60));
    WorkerView view(shared, 8);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(fromView(view, "k").value, "v");
    EXPECT_EQ(view.sharedLookups(), 1u);
    // A new key removes nothing: the copy stays good.
    shared.set("other", "x", seconds(60));
    (void)view.get("k");
    EXPECT_EQ(view.sharedLookups(), 1u);
    // A removal of another key makes the view ask again.
    shared.del("other");
    EXPECT_EQ(fromView(view, "k").value, "v");
    EXPECT_EQ(view.sharedLookups(), 2u);
}

TEST(WorkerView, ServedEntriesKeepTheirPlaceInTheSharedRecencyOrder) {
    // One store over the bound evicts a whole batch from the old end; the
    // entry stored first is the oldest unless its uses were passed on.
    for (const bool served : {false, true}) {
        Cache shared(Cache::evictionBatch + 1);
        shared.set("hot", "h", seconds(60));
        for (std::size_t i = 0; i < Cache::evictionBatch; ++i) shared.set("cold" + std::to_string(i), "c", seconds(60));
        WorkerView view(shared, 8);
        if (served) {
            // From the copy, after the first lookup.
            for (unsigned i = 0; i < WorkerView::touchEvery + 1; ++i) (void)view.get("hot");
            EXPECT_EQ(view.sharedLookups(), 1u);
        }
        shared.set("new", "n", seconds(60));
        EXPECT_EQ(shared.get("hot").has_value(), served) << "served " << served;
    }
}

TEST(WorkerView, StaysWithinItsBoundAndKeepsNothingForAZeroSizedCache) {
    Cache shared(100);
    for (int i = 0; i < 50; ++i) shared.set("k" + std::to_string(i), "v" + std::to_string(i), seconds(60));
    WorkerView view(shared, 8);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(fromView(view, "k" + std::to_string(i)).value, "v" + std::to_string(i));
        EXPECT_LE(view.copies(), 8u);
    }
    Cache nothing(0);
    nothing.set("k", "v", seconds(60));
    EXPECT_FALSE(WorkerView::ofThisThread(nothing).get("k").has_value());
}

TEST(WorkerView, EachThreadAndCacheHasItsOwnView) {
    Cache first(10);
    Cache second(10);
    first.set("k", "first", seconds(60));
    second.set("k", "second", seconds(60));
    WorkerView& mine = WorkerView::ofThisThread(first);
    EXPECT_EQ(&mine, &WorkerView::ofThisThread(first));
    EXPECT_EQ(fromView(WorkerView::ofThisThread(second), "k").value, "second");
    EXPECT_EQ(fromView(mine, "k").value, "first");
    WorkerView* other = nullptr;
    std::thread([&] { other = &WorkerView::ofThisThread(first); }).join();
    EXPECT_NE(other, &mine);
    // A cache made where a destroyed one was is a new cache to the views.
    auto gone = std::make_unique<Cache>(10);
    gone->set("k", "old", seconds(60));
    EXPECT_EQ(fromView(WorkerView::ofThisThread(*gone), "k").value, "old");
    gone.reset();
    auto fresh = std::make_unique<Cache>(10);
    EXPECT_FALSE(WorkerView::ofThisThread(*fresh).get("k").has_value());
}

// Workers look up while another thread deletes: once a delete has returned
// and the workers have seen that (the round counter), none of them serves
// the deleted value. Run under TSan for the races.
TEST(WorkerViewConcurrency, NoWorkerServesAnEntryAfterItsRemovalReturned) {
    constexpr int workers = 4;
    constexpr int rounds = 2000;
    Cache shared(64);
    std::atomic<int> deletedRound{-1};
    std::atomic<bool> done{false};
    std::atomic<int> servedAfterRemoval{0};
    std::atomic<int> wrongValues{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            while (!done.load(std::memory_order_acquire)) {
                // Read the round first: its delete has returned before this lookup begins.
                const int gone = deletedRound.load(std::memory_order_acquire);
                WorkerView& view = WorkerView::ofThisThread(shared);
                for (int r = std::max(gone - 2, 0); r <= gone + 1; ++r) {
                    const std::string key = "round" + std::to_string(r);
                    auto found = view.get(key);
                    if (!found) continue;
                    if (found->value != key + "-value") ++wrongValues;
                    if (r <= gone) ++servedAfterRemoval;
                }
                (void)view.get("steady");
            }
        });
    }
    shared.set("steady", "s", seconds(600));
    for (int r = 0; r < rounds; ++r) {
        const std::string key = "round" + std::to_string(r);
        shared.set(key, key + "-value", seconds(600));
        std::this_thread::yield();
        shared.del(key);
        deletedRound.store(r, std::memory_order_release);
    }
    done.store(true, std::memory_order_release);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(servedAfterRemoval.load(), 0);
    EXPECT_EQ(wrongValues.load(), 0);
}

// Replacing stores and evictions from many threads while views serve: every
// answer is one the shared cache held for the key at some point.
TEST(WorkerViewConcurrency, ViewsServeOnlyValuesTheCacheHeld) {
    constexpr int threadsCount = 4;
    constexpr int rounds = 20000;
    Cache shared(50);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadsCount; ++t) {
        threads.emplace_back([&, t] {
            WorkerView& view = WorkerView::ofThisThread(shared);
            for (int i = 0; i < rounds; ++i) {
                const std::string key = "key" + std::to_string((i * 13 + t) % 80);
                if (i % 5 == 0) {
                    shared.set(key, key + "#" + std::to_string(i % 3), seconds(60));
                } else if (auto found = view.get(key)) {
                    if (found->value.substr(0, key.size() + 1) != key + "#") ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace platform::cache
