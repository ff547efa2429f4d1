// Expiry, replacement, eviction order and the size bound of the identity cache.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cache/cache.h"

namespace platform::cache {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A clock the test moves by hand.
struct ManualClock {
    // Starts an hour past the epoch; the tests below move it only forward.
    TimePoint now{std::chrono::hours(1)};
    // The returned function reads now through this pointer, so a change of now shows at the
    // cache's next call. The clock must outlive the cache and stay where it is; the tests declare
    // it before the cache, which destroys it after.
    std::function<TimePoint()> fn() {
        return [this] { return now; };
    }
};

// Goes through get, so it is a use as well as a question: an unexpired hit counts towards the
// entry's promotion. An expired entry still answers true.
bool holds(Cache& cache, const std::string& key) { return cache.get(key).has_value(); }

// The cache hands out stale entries and leaves it to the caller to compare expiry with
// cache.now(). The comparison is strict: at exactly 120 s the entry is still good, one nanosecond
// later it is expired.
TEST(Cache, EntryExpiresOnlyAfterItsExpiryTime) {
    ManualClock clock;
    Cache cache(10, clock.fn());
    cache.set("k", "p1", seconds(120));
    const TimePoint stored = clock.now;

    struct Case {
        nanoseconds after;
        bool expired;
    };
    for (const auto& c : std::vector<Case>{{nanoseconds(0), false},
                                           {seconds(120), false},
                                           {seconds(120) + nanoseconds(1), true},
                                           {seconds(100000), true}}) {
        // Set from the stored time, not added to now, so the offsets of the cases do not pile up.
        clock.now = stored + c.after;
        auto entry = cache.get("k");
        ASSERT_TRUE(entry.has_value()) << "expired entries are still returned";
        EXPECT_EQ(*entry->value, "p1");
        EXPECT_EQ(entry->expires, stored + seconds(120));
        EXPECT_EQ(entry->expiredAt(cache.now()), c.expired) << c.after.count();
    }
    EXPECT_EQ(cache.size(), 1U) << "nothing sweeps expired entries";
}

// With a lifetime of 0 the expiry equals the time of storing, and as expiry is strict the clock
// has to move by a nanosecond before the entry counts as expired.
TEST(Cache, ZeroLifetimeHasExpiredByTheNextInstant) {
    ManualClock clock;
    Cache cache(10, clock.fn());
    cache.set("k", "", seconds(0));
    clock.now += nanoseconds(1);
    auto entry = cache.get("k");
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->expiredAt(cache.now()));
}

// In 64-bit nanoseconds the largest count of seconds would wrap to -1 s and the smallest to 0,
// turning both answers round. Adding the lifetime to the current time must not wrap either. The
// clock stands still here, so "never" has to be expired at the very instant it is stored.
TEST(Cache, LifetimesSaturateInsteadOfWrapping) {
    ManualClock clock;
    Cache cache(10, clock.fn());
    cache.set("forever", "p", ttlFromSeconds(std::numeric_limits<std::int64_t>::max()));
    cache.set("never", "p", ttlFromSeconds(std::numeric_limits<std::int64_t>::min()));
    EXPECT_FALSE(cache.get("forever")->expiredAt(cache.now()));
    EXPECT_TRUE(cache.get("never")->expiredAt(cache.now()));
    EXPECT_EQ(ttlFromSeconds(120), seconds(120));
}

TEST(Cache, StoreReplacesValueAndExpiry) {
    ManualClock clock;
    Cache cache(10, clock.fn());
    cache.set("k", "old", seconds(1));
    // Past the first expiry. The new one counts from the second store, so it falls 15 s after the
    // start.
    clock.now += seconds(5);
    cache.set("k", "new", seconds(10));
    auto entry = cache.get("k");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry->value, "new");
    EXPECT_EQ(entry->expires, clock.now + seconds(10));
    EXPECT_EQ(cache.size(), 1U);
}

TEST(Cache, DeleteRemovesOnlyThatKey) {
    Cache cache(10);
    cache.set("a", "1", seconds(60));
    cache.set("b", "2", seconds(60));
    cache.del("a");
    cache.del("missing");
    EXPECT_FALSE(holds(cache, "a"));
    EXPECT_EQ(*cache.get("b")->value, "2");
    EXPECT_EQ(cache.size(), 1U);
}

TEST(Cache, KeysAreBytes) {
    Cache cache(10);
    // The explicit length keeps the NUL and the b; from the literal alone the string would end
    // after a.
    const std::string withNul("a\0b", 3);
    cache.set(withNul, "x", seconds(60));
    EXPECT_TRUE(holds(cache, withNul));
    EXPECT_FALSE(holds(cache, "a"));
    EXPECT_FALSE(holds(cache, "A\0b"));
}

// Stores k0..k{n-1} in that order: k0 is the least recently used.
void fill(Cache& cache, int n) {
    for (int i = 0; i < n; ++i) cache.set("k" + std::to_string(i), "v", seconds(60));
}

// Asks in ascending order, so the result compares directly with range(). Its lookups count as
// uses, so call it after the last store whose eviction matters.
std::vector<int> survivors(Cache& cache, int n) {
    std::vector<int> kept;
    for (int i = 0; i < n; ++i) {
        if (holds(cache, "k" + std::to_string(i))) kept.push_back(i);
    }
    return kept;
}

// Half open: range(500, 1001) is 500 to 1000, which makes 501 numbers.
std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
}

// A store that lifts the size above the bound drops up to 500 of the oldest entries but spares the
// new one. For bound 1000 and 1501 stores, k1000 makes 1001 entries and leaves 501; k1499 fills
// the cache to 1000 again, and k1500 triggers the second pass, leaving k1000 to k1500.
TEST(Cache, StoreAboveTheBoundEvictsABatchOfLeastRecentlyUsed) {
    struct Case {
        std::int64_t bound;
        int stored;
        std::vector<int> kept;  // of k0..k{stored-1}
    };
    const std::vector<Case> cases = {
        {1000, 1000, range(0, 1000)},   // at the bound: nothing evicted
        {1000, 1001, range(500, 1001)}, // one above: the 500 oldest go
        {1000, 1500, range(500, 1500)}, // back at the bound after the pass
        {1000, 1501, range(1000, 1501)},
        {600, 601, range(500, 601)},
        {501, 502, {500, 501}},
        {500, 501, {500}},              // everything older than the new entry
        {3, 4, {3}},
        {1, 2, {1}},
        {1, 1, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bound " + std::to_string(c.bound) + ", stored " + std::to_string(c.stored));
        Cache cache(c.bound);
        fill(cache, c.stored);
        EXPECT_EQ(cache.size(), c.kept.size());
        EXPECT_EQ(survivors(cache, c.stored), c.kept);
    }
}

// Here even the entry just stored goes. The bound has to be compared as a signed number: read as
// unsigned, -1 would be a huge bound and keep everything.
TEST(Cache, BoundOfZeroOrLessKeepsNothing) {
    for (std::int64_t bound : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        Cache cache(bound);
        cache.set("a", "1", seconds(60));
        cache.set("a", "2", seconds(60));
        EXPECT_FALSE(holds(cache, "a")) << bound;
        EXPECT_EQ(cache.size(), 0U) << bound;
    }
}

// Replacing k0 leaves 600 entries and makes k0 the newest. The store of "new" makes 601, so the
// 500 oldest, now k1 to k500, go. "new" stays too, but survivors() does not ask for it.
TEST(Cache, ReplacingAtTheBoundEvictsNothingAndCountsAsUse) {
    Cache cache(600);
    fill(cache, 600);
    cache.set("k0", "again", seconds(60));
    EXPECT_EQ(cache.size(), 600U);
    cache.set("new", "v", seconds(60));
    std::vector<int> kept = {0};
    for (int i : range(501, 600)) kept.push_back(i);
    EXPECT_EQ(survivors(cache, 600), kept);
}

TEST(Cache, EveryThirdUnexpiredLookupCountsAsUse) {
    struct Case {
        std::string name;
        int lookupsOfK0;
        bool k0Expired;
        bool k0Kept;
    };
    const std::vector<Case> cases = {
        {"no lookup", 0, false, false},
        {"two lookups", 2, false, false},
        {"third lookup", 3, false, true},
        {"fifth lookup", 5, false, true},
        {"three expired lookups", 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        Cache cache(600, clock.fn());
        // Stored first, so k0 is the oldest. With a lifetime of 1 s it alone is expired once the
        // clock has moved by 2 s.
        cache.set("k0", "v", c.k0Expired ? seconds(1) : seconds(3600));
        for (int i = 1; i < 600; ++i) cache.set("k" + std::to_string(i), "v", seconds(3600));
        clock.now += seconds(2);
        for (int i = 0; i < c.lookupsOfK0; ++i) ASSERT_TRUE(holds(cache, "k0"));
        cache.set("new", "v", seconds(3600));  // evicts the 500 least recently used
        std::vector<int> kept = c.k0Kept ? std::vector<int>{0} : std::vector<int>{};
        // A promoted k0 leaves k1 to k500 as the 500 oldest; otherwise k0 to k499 go.
        for (int i : range(c.k0Kept ? 501 : 500, 600)) kept.push_back(i);
        EXPECT_EQ(survivors(cache, 600), kept);
    }
}

TEST(Cache, LookupCountRestartsAfterPromotionAndReplacement) {
    // k0 reaches three lookups, is promoted, then needs three more to be promoted again;
    // a store resets its count as well.
    Cache cache(600);
    fill(cache, 600);
    for (int i = 0; i < 3; ++i) holds(cache, "k0");  // promoted: newest
    // Replacing the others moves them ahead of k0 without evicting anything or touching its count.
    // Had the count gone on from three, the two lookups below could promote k0 again.
    for (int i = 1; i < 600; ++i) cache.set("k" + std::to_string(i), "v", seconds(60));  // k0 oldest again
    for (int i = 0; i < 2; ++i) holds(cache, "k0");  // two lookups: not promoted
    cache.set("new", "v", seconds(60));
    EXPECT_FALSE(holds(cache, "k0"));

    Cache replaced(600);
    fill(replaced, 600);
    for (int i = 0; i < 2; ++i) holds(replaced, "k0");
    replaced.set("k0", "v", seconds(60));  // stored: newest, count restarts
    for (int i = 1; i < 600; ++i) replaced.set("k" + std::to_string(i), "v", seconds(60));
    holds(replaced, "k0");  // one lookup after the store: would be the third without the reset
    replaced.set("new", "v", seconds(60));
    EXPECT_FALSE(holds(replaced, "k0"));
}

}  // namespace
}  // namespace platform::cache
