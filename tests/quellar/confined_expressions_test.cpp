// The cache of confined expressions: what it gives is always what the
// adjuster gives for the same restriction and text, encoded for the URL.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quellar/adjust.h"
#include "cmd/quellar/confined_expressions.h"
#include "platform/url/param_views.h"
#include "platform/url/query_string.h"

namespace quellar {
namespace {

// What the cache must give: Adjust's result, encoded, or its error.
std::string expected(std::string_view restriction, std::string_view text) {
    auto adjusted = ExpressionAdjuster{}.Adjust(restriction, text);
    if (!adjusted) return "error: " + adjusted.error();
    std::string out;
    platform::url::appendEncodedComponent(out, adjusted.value());
    return out;
}

std::string got(ConfinedExpressionCache& cache, std::string_view restriction, std::string_view text) {
    auto r = cache.encoded(restriction, text);
    if (!r) return "error: " + r.error();
    return std::string(r.value());
}

const std::vector<std::string> kTexts = {
    "up",
    "sum by (code) (rate(http_requests_total{job=\"app\"}[5m]))",
    "rate(x{project_id=\"other\"}[5m]) / on() group_left y{project_id=~\".*\"}",
    "x{project_id!=\"p1\"} or x{project_id=\"p1\"}",
    "histogram_quantile(0.9, sum by (le) (rate(h_bucket[1m]))) + 1",
    "",                       // does not parse
    "sum(",                   // does not parse
    "x{a=\"\\xff\"} & ~ + %", // does not parse
};

const std::vector<std::string> kRestrictions = {"p1", "p2", "", "p1 ", "P1", std::string("p1\0x", 4), "p"};

TEST(ConfinedExpressionCache, HitGivesWhatAMissGivesAndWhatAdjustGives) {
    ConfinedExpressionCache cache;
    for (int round = 0; round < 3; ++round) {
        for (const auto& restriction : kRestrictions) {
            for (const auto& text : kTexts) {
                EXPECT_EQ(got(cache, restriction, text), expected(restriction, text))
                    << "round " << round << ", restriction \"" << restriction << "\", text " << text;
            }
        }
    }
    // Only expressions that parse are kept; the others are confined again.
    const std::size_t parsing = 5;
    EXPECT_EQ(cache.entries(), parsing * kRestrictions.size());
    EXPECT_EQ(cache.hits(), 2 * parsing * kRestrictions.size());
    EXPECT_EQ(cache.misses(), (parsing + 3 * 3) * kRestrictions.size());
}

// One tenant's entry never answers another: the key is the restriction
// byte for byte, and the texts are not joined in a way two pairs could share.
TEST(ConfinedExpressionCache, DistinctRestrictionsNeverShareAnEntry) {
    struct Pair {
        std::string restriction;
        std::string text;
    };
    const std::vector<std::vector<Pair>> groups = {
        {{"p1", "up"}, {"p2", "up"}, {"p1 ", "up"}, {"P1", "up"}, {"", "up"}, {std::string("p1\0", 3), "up"}},
        // The same bytes split differently between restriction and text.
        {{"ab", "c"}, {"a", "bc"}, {"abc", ""}, {"", "abc"}},
        {{"p", "1up"}, {"p1", "up"}},
    };
    for (const auto& group : groups) {
        ConfinedExpressionCache cache;
        for (int round = 0; round < 2; ++round) {
            for (const auto& pair : group) {
                EXPECT_EQ(got(cache, pair.restriction, pair.text), expected(pair.restriction, pair.text))
                    << "restriction \"" << pair.restriction << "\", text \"" << pair.text << "\"";
            }
        }
    }
    // Tenant A's confined expression is in the cache; tenant B asking the
    // same text gets its own project, never A's.
    ConfinedExpressionCache cache;
    const std::string text = "sum(rate(x[5m]))";
    ASSERT_TRUE(cache.encoded("tenant-a", text));
    auto b = cache.encoded("tenant-b", text);
    ASSERT_TRUE(b);
    EXPECT_NE(b.value().find("tenant-b"), std::string_view::npos);
    EXPECT_EQ(b.value().find("tenant-a"), std::string_view::npos);
    EXPECT_EQ(cache.hits(), 0u);
}

std::string gotFormValue(ConfinedExpressionCache& cache, std::string_view restriction, std::string_view raw) {
    auto r = cache.encodedFormValue(restriction, raw);
    if (!r) return "error: " + r.error();
    return std::string(r.value());
}

// A form value is kept as sent, and gives what the text it decodes to
// gives: spellings of one text agree, and a value as sent never answers
// for the same bytes taken as an expression ("+" is a blank in a form).
TEST(ConfinedExpressionCache, FormValuesGiveWhatTheirDecodedTextGives) {
    struct Case {
        std::string raw;
        std::string decoded;
    };
    const std::vector<Case> cases = {
        {"up", "up"},
        {"sum%28up%29", "sum(up)"},
        {"sum(up)", "sum(up)"},
        {"sum+by+%28code%29+%28rate%28x%7Bjob%3D%22app%22%7D%5B5m%5D%29%29", "sum by (code) (rate(x{job=\"app\"}[5m]))"},
        {"a%2Bb", "a+b"},
        {"a+b", "a b"},  // does not parse
        {"x%7Bproject_id%3D%22other%22%7D", "x{project_id=\"other\"}"},
    };
    ConfinedExpressionCache cache;
    for (int round = 0; round < 2; ++round) {
        for (const char* restriction : {"p1", "p2"}) {
            for (const auto& c : cases) {
                EXPECT_EQ(gotFormValue(cache, restriction, c.raw), expected(restriction, c.decoded))
                    << "round " << round << ", restriction " << restriction << ", raw " << c.raw;
            }
        }
    }
    EXPECT_GT(cache.hits(), 0u);
    // "a+b" as an expression parses; as a form value it is "a b", which does not.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(got(cache, "p1", "a+b"), expected("p1", "a+b"));
        EXPECT_EQ(gotFormValue(cache, "p1", "a+b"), expected("p1", "a b"));
    }
    ConfinedExpressionCache plainFirst;
    EXPECT_EQ(got(plainFirst, "p1", "a%2Bb"), expected("p1", "a%2Bb"));
    EXPECT_EQ(gotFormValue(plainFirst, "p1", "a%2Bb"), expected("p1", "a+b"));
    EXPECT_EQ(got(plainFirst, "p1", "a%2Bb"), expected("p1", "a%2Bb"));
}

// An evicted form value leaves nothing behind in the index: neither a key
// that views the freed entry nor a hole where a plain text's key was.
// "a%20" is "a % 20" as an expression and "a " as a form value.
TEST(ConfinedExpressionCache, EvictingAFormValueLeavesTheOtherEntriesFound) {
    ConfinedExpressionCache cache(ConfinedExpressionCache::Limits{.entries = 1});
    EXPECT_EQ(gotFormValue(cache, "p1", "a%20"), expected("p1", "a "));
    EXPECT_EQ(got(cache, "p1", "a%20"), expected("p1", "a%20"));  // evicts the form value
    const std::size_t hits = cache.hits();
    EXPECT_EQ(got(cache, "p1", "a%20"), expected("p1", "a%20"));
    EXPECT_EQ(cache.hits(), hits + 1) << "the only entry is kept, and found";
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(gotFormValue(cache, "p1", "a%20"), expected("p1", "a "));
        EXPECT_EQ(gotFormValue(cache, "p2", "b%20"), expected("p2", "b "));
    }
    EXPECT_EQ(cache.entries(), 1u);
}

// Form values and plain texts of several tenants come and go through a
// small cache: every answer is still what the adjuster gives for that
// tenant and text, and the bounds hold (under ASan, a key left behind by
// an eviction would also show as a read of freed memory).
TEST(ConfinedExpressionCache, MixedFormValuesAndTextsChurnThroughASmallCache) {
    const std::size_t byteBound = 4 * 1024;
    ConfinedExpressionCache cache(ConfinedExpressionCache::Limits{.entries = 8, .bytes = byteBound});
    const std::vector<std::string> restrictions = {"p1", "p2", "p1 "};
    const std::vector<std::string> raws = {"up",        "a%20",          "a+b",   "a%2Bb",     "sum%28up%29", "sum(up)",
                                           "x%7Bj%3D%22v%22%7D", "rate(x[5m])", "a%20%2B%20b", "up%20or%20vector(1)"};
    std::uint32_t state = 7;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 16;
    };
    for (int i = 0; i < 20000; ++i) {
        const std::string& restriction = restrictions[next() % restrictions.size()];
        const std::string& raw = raws[next() % raws.size()];
        if (next() % 2 == 0) {
            ASSERT_EQ(gotFormValue(cache, restriction, raw), expected(restriction, platform::url::formDecoded(raw)))
                << "form value " << raw << " of " << restriction;
        } else {
            ASSERT_EQ(got(cache, restriction, raw), expected(restriction, raw)) << "text " << raw << " of " << restriction;
        }
        ASSERT_LE(cache.entries(), 8u);
        ASSERT_LE(cache.bytes(), byteBound);
    }
    EXPECT_GT(cache.hits(), 0u);
}

TEST(ConfinedExpressionCache, BoundedInEntriesLeastRecentlyUsedFirst) {
    ConfinedExpressionCache cache(ConfinedExpressionCache::Limits{.entries = 3});
    for (const char* t : {"a", "b", "c"}) ASSERT_TRUE(cache.encoded("p", t));
    ASSERT_TRUE(cache.encoded("p", "a"));  // a used again: b is now the oldest
    ASSERT_TRUE(cache.encoded("p", "d"));
    EXPECT_EQ(cache.entries(), 3u);
    const std::size_t misses = cache.misses();
    for (const char* t : {"a", "c", "d"}) EXPECT_EQ(got(cache, "p", t), expected("p", t)) << t;
    EXPECT_EQ(cache.misses(), misses) << "a, c and d are kept";
    EXPECT_EQ(got(cache, "p", "b"), expected("p", "b"));
    EXPECT_EQ(cache.misses(), misses + 1) << "b was evicted";
    EXPECT_EQ(cache.entries(), 3u);
}

TEST(ConfinedExpressionCache, BoundedInBytes) {
    const std::size_t bound = 16 * 1024;
    ConfinedExpressionCache cache(ConfinedExpressionCache::Limits{.entries = 1024, .bytes = bound});
    for (int i = 0; i < 200; ++i) {
        const std::string text = "metric_" + std::to_string(i) + "{job=\"" + std::string(100, 'j') + "\"}";
        EXPECT_EQ(got(cache, "p1", text), expected("p1", text));
        EXPECT_LE(cache.bytes(), bound);
    }
    EXPECT_GT(cache.entries(), 10u);
    EXPECT_LT(cache.entries(), 200u);
}

TEST(ConfinedExpressionCache, LongExpressionsAreConfinedEveryTime) {
    ConfinedExpressionCache cache(ConfinedExpressionCache::Limits{.entries = 16, .bytes = 1 << 20, .longestKey = 256});
    std::string text = "x";
    while (text.size() < 300) text += " + x";
    for (int round = 0; round < 2; ++round) EXPECT_EQ(got(cache, "p1", text), expected("p1", text));
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_EQ(cache.hits(), 0u);
    // A kept entry's view is not disturbed by the scratch result.
    auto kept = cache.encoded("p1", "up");
    ASSERT_TRUE(kept);
    EXPECT_EQ(cache.entries(), 1u);
    EXPECT_EQ(got(cache, "p1", "up"), expected("p1", "up"));
    // Larger than the whole byte bound: not kept, still right.
    ConfinedExpressionCache small(ConfinedExpressionCache::Limits{.entries = 16, .bytes = 300});
    EXPECT_EQ(got(small, "p1", text), expected("p1", text));
    EXPECT_EQ(small.entries(), 0u);
}

// Each thread has its own cache: what one thread keeps another thread
// confines itself.
TEST(ConfinedExpressionCache, OnePerThread) {
    auto& mine = ConfinedExpressionCache::ofThisThread();
    const std::string text = "one_per_thread_metric";
    ASSERT_TRUE(mine.encoded("p1", text));
    ASSERT_TRUE(mine.encoded("p1", text));
    const std::size_t myHits = mine.hits();
    const ConfinedExpressionCache* theirs = nullptr;
    std::size_t theirMisses = 0, theirHits = 0;
    std::string theirResult;
    std::thread other([&] {
        auto& cache = ConfinedExpressionCache::ofThisThread();
        theirs = &cache;
        theirResult = got(cache, "p1", text);
        theirMisses = cache.misses();
        theirHits = cache.hits();
    });
    other.join();
    EXPECT_NE(theirs, &mine);
    EXPECT_EQ(theirMisses, 1u);
    EXPECT_EQ(theirHits, 0u);
    EXPECT_EQ(theirResult, expected("p1", text));
    EXPECT_EQ(mine.hits(), myHits);
    EXPECT_EQ(&ConfinedExpressionCache::ofThisThread(), &mine);
}

}  // namespace
}  // namespace quellar
