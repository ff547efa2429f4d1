// The per-request cost of access control on a cache hit: forming the
// credential key, the coalesced call and the cache lookup. BM_AccessHit runs
// that whole path as authenticate does, with one credential and with several
// in turn; their ratio is what rotating credentials cost.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/quellar/credential_key.h"
#include "cmd/quellar/identity_facts.h"
#include "platform/cache/cache.h"
#include "platform/singleflight/group.h"

namespace {

using platform::cache::Cache;

constexpr int keys = 1000;

std::vector<std::string> makeKeys() {
    std::vector<std::string> out;
    for (int i = 0; i < keys; ++i) {
        out.emplace_back(quellar::credentialKey("cookie", "token-" + std::to_string(i)).view());
    }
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

// A Keystone project id is 32 hexadecimal digits: longer than a string
// keeps inline, as in production.
const std::string projectId = "0123456789abcdef0123456789abcdef";

// One request's path on a cache hit, as authenticate and validate run it:
// key from the token, coalesced call, lookup and expiry test, the identity
// read from the entry, the request's restriction decided from it.
// `range(0)` credentials are used in turn; one coroutine runs every
// iteration, so the event loop's own cost stays out.
void BM_AccessHit(benchmark::State& state) {
    const auto credentials = static_cast<std::size_t>(state.range(0));
    Cache cache(keys);
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < credentials; ++i) {
        tokens.push_back("bench-token-" + std::to_string(i));
        cache.set(quellar::credentialKey("", tokens.back()), quellar::cacheValue({projectId, i % 2 == 0}),
                  std::chrono::hours(1));
    }
    platform::singleflight::Group<quellar::identityResult> group;
    boost::asio::io_context context;
    const platform::async::Cancellation caller;
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            std::size_t next = 0;
            for (auto _ : state) {
                const std::string_view token = tokens[next++ % tokens.size()];
                const auto key = quellar::credentialKey("", token);
                auto work = [&](platform::async::Cancellation) -> boost::asio::awaitable<quellar::identityResult> {
                    auto entry = cache.get(key);
                    if (entry && !entry->expiredAt(cache.now())) {
                        co_return quellar::identityResult{quellar::factsFromCacheValue(*entry->value), std::nullopt};
                    }
                    co_return quellar::identityResult{};
                };
                auto abandoned = [] { return quellar::identityResult{}; };
                auto validated = co_await group.run(key.view(), caller, work, abandoned);
                auto restriction = quellar::restrictionFor(*validated.identity, next % 3 == 0);
                benchmark::DoNotOptimize(restriction);
            }
        },
        boost::asio::detached);
    context.run();
}
BENCHMARK(BM_AccessHit)->Arg(1)->Arg(20);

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
                auto work = [&](platform::async::Cancellation) -> boost::asio::awaitable<std::string> {
                    auto entry = cache.get(key);
                    co_return entry ? *entry->value : std::string();
                };
                auto abandoned = [] { return std::string(); };
                auto value = co_await group.run(key.view(), platform::async::Cancellation::never(), work, abandoned);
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
