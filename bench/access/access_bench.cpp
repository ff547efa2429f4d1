// The per-request cost of access control on a cache hit: forming the
// credential key, the coalesced call and the cache lookup.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/quellar/credential_key.h"
#include "platform/cache/cache.h"
#include "platform/singleflight/group.h"

namespace {

using platform::cache::Cache;

constexpr int keys = 1000;

std::vector<std::string> makeKeys() {
    std::vector<std::string> out;
    for (int i = 0; i < keys; ++i) out.push_back(quellar::credentialKey("cookie", "token-" + std::to_string(i)));
    return out;
}

Cache& sharedCache() {
    static Cache cache(keys);  // shared by the benchmark's threads
    return cache;
}

void BM_CredentialKey(benchmark::State& state) {
    const std::string token(static_cast<std::size_t>(state.range(0)), 't');
    for (auto _ : state) benchmark::DoNotOptimize(quellar::credentialKey("session-cookie-value", token));
}
BENCHMARK(BM_CredentialKey)->Arg(32)->Arg(200);

void BM_CacheGetHit(benchmark::State& state) {
    static const auto all = makeKeys();
    Cache& cache = sharedCache();
    if (state.thread_index() == 0) {
        for (const auto& key : all) cache.set(key, "project", std::chrono::hours(1));
    }
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    for (auto _ : state) benchmark::DoNotOptimize(cache.get(all[i++ % all.size()]));
}
BENCHMARK(BM_CacheGetHit)->Threads(1)->Threads(2);

void BM_CacheSetReplace(benchmark::State& state) {
    static const auto all = makeKeys();
    Cache& cache = sharedCache();
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    for (auto _ : state) cache.set(all[i++ % all.size()], "project", std::chrono::hours(1));
}
BENCHMARK(BM_CacheSetReplace)->Threads(1)->Threads(2);

// One request's path on a cache hit: key, coalesced call, lookup.
void BM_CoalescedCacheHit(benchmark::State& state) {
    Cache cache(keys);
    cache.set(quellar::credentialKey("cookie", "token"), "project", std::chrono::hours(1));
    platform::singleflight::Group<std::string> group;
    boost::asio::io_context context;
    for (auto _ : state) {
        boost::asio::co_spawn(
            context,
            [&]() -> boost::asio::awaitable<void> {
                auto key = quellar::credentialKey("cookie", "token");
                auto value = co_await group.run(
                    key, platform::async::Cancellation::never(),
                    [&](platform::async::Cancellation) -> boost::asio::awaitable<std::string> {
                        auto entry = cache.get(key);
                        co_return entry ? entry->value : std::string();
                    },
                    [] { return std::string(); });
                benchmark::DoNotOptimize(value);
            },
            boost::asio::detached);
        context.run();
        context.restart();
    }
}
BENCHMARK(BM_CoalescedCacheHit);

}  // namespace

BENCHMARK_MAIN();
