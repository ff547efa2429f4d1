// Many threads storing, looking up, deleting and evicting at once; run under
// TSan to catch races, and checked for a consistent size afterwards.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cache/cache.h"

namespace platform::cache {
namespace {

TEST(CacheConcurrency, SharedByManyThreadsStaysConsistent) {
    constexpr int threads = 4;
    constexpr int rounds = 20000;
    constexpr std::int64_t bound = 700;
    Cache cache(bound);
    std::atomic<int> wrongValues{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                // Keys overlap between threads; each key's value is derived from the key.
                const std::string key = "key" + std::to_string((i * 7 + t) % 1500);
                switch (i % 4) {
                    case 0:
                    case 1:
                        cache.set(key, key + "-value", std::chrono::seconds(i % 3));
                        break;
                    case 2:
                        if (auto entry = cache.get(key); entry && *entry->value != key + "-value") ++wrongValues;
                        break;
                    default:
                        if (i % 8 == 3) cache.del(key);
                        else (void)cache.get(key);
                        break;
                }
                EXPECT_LE(cache.size(), static_cast<std::size_t>(bound));
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrongValues.load(), 0);
    EXPECT_LE(cache.size(), static_cast<std::size_t>(bound));
    // The index and the recency list agree: every key still answers with its own value.
    std::size_t found = 0;
    for (int k = 0; k < 1500; ++k) {
        const std::string key = "key" + std::to_string(k);
        if (auto entry = cache.get(key)) {
            ++found;
            EXPECT_EQ(*entry->value, key + "-value");
        }
    }
    EXPECT_EQ(found, cache.size());
}

}  // namespace
}  // namespace platform::cache
