// Worker threads confining the same expressions for several tenants at once,
// each through its own cache (run under the thread sanitizer too).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quellar/adjust.h"
#include "cmd/quellar/confined_expressions.h"
#include "platform/url/query_string.h"

namespace quellar {
namespace {

TEST(ConfinedExpressionCacheThreads, EveryThreadGetsItsOwnTenantsExpression) {
    const std::vector<std::string> texts = {"up", "sum(rate(x[5m]))", "x{project_id=\"t0\"} + y", "sum("};
    constexpr int kThreads = 4;
    constexpr int kTenants = 5;
    // What each pair must give, computed before the threads start.
    std::vector<std::string> want;
    for (int t = 0; t < kTenants; ++t) {
        for (const auto& text : texts) {
            auto adjusted = ExpressionAdjuster{}.Adjust("t" + std::to_string(t), text);
            std::string out;
            if (adjusted) platform::url::appendEncodedComponent(out, adjusted.value());
            want.push_back(adjusted ? out : "error");
        }
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto& cache = ConfinedExpressionCache::ofThisThread();
            for (int n = 0; n < 2000; ++n) {
                const int tenant = (n + i) % kTenants;
                const std::size_t t = static_cast<std::size_t>(n / kTenants) % texts.size();
                auto r = cache.encoded("t" + std::to_string(tenant), texts[t]);
                const std::string result = r ? std::string(r.value()) : "error";
                if (result != want[static_cast<std::size_t>(tenant) * texts.size() + t]) ++wrong;
            }
            // Three parsing texts for five tenants, kept by this thread alone.
            if (cache.entries() != 15u) ++wrong;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quellar
