// The cost per request of a body's lease, taken and given back, while the
// budget is far from full: through the shared budget (its mutex, per
// request) against a worker's credit (no lock, no shared write). With
// several threads the shared budget's mutex is contended; the credits are not.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "platform/budget/body_budget.h"
#include "platform/budget/body_credit.h"

namespace {

using platform::budget::BodyBudget;
using platform::budget::BodyCredit;

constexpr std::size_t kBudget = 64 * 1024 * 1024;
constexpr std::size_t kBody = 2 * 1024;  // a query's form

BodyBudget& sharedBudget() {
    static BodyBudget budget(kBudget);
    return budget;
}

void ThroughTheBudget(benchmark::State& state) {
    BodyBudget& budget = sharedBudget();
    for (auto _ : state) {
        auto lease = budget.tryAcquire(kBody);
        benchmark::DoNotOptimize(lease.bytes());
    }
}
BENCHMARK(ThroughTheBudget)->Threads(1)->Threads(4);

void ThroughAWorkersCredit(benchmark::State& state) {
    boost::asio::io_context context;
    BodyCredit credit(sharedBudget(), context);
    for (auto _ : state) {
        auto lease = credit.tryAcquire(kBody);
        benchmark::DoNotOptimize(lease.bytes());
    }
    credit.close();
}
BENCHMARK(ThroughAWorkersCredit)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
