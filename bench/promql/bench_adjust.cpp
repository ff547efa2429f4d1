// Adjust (parse + walk + render) on typical dashboard expressions, on very
// long and very deep input, with the heap allocations per call counted.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cmd/quellar/adjust.h"

// Counting allocator for this binary only: every heap allocation is counted so
// the figures show allocations per expression.
namespace {
std::atomic<long> gAllocations{0};
}

void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

const std::vector<std::string>& dashboard() {
    static const std::vector<std::string> exprs = {
        R"(sum by (job) (rate(http_requests_total{job="api",code=~"5.."}[5m])) / sum by (job) (rate(http_requests_total{job="api"}[5m])))",
        R"(histogram_quantile(0.99, sum by (le, handler) (rate(http_request_duration_seconds_bucket{job=~"api|web",handler!="/health"}[5m]))))",
        R"(avg by (instance) (irate(node_cpu_seconds_total{mode="idle",instance=~"node-.*"}[1m])) * 100 < 20 and on(instance) up{job="node"} == 1)",
        R"(increase(kube_pod_container_status_restarts_total{namespace="prod"}[1h]) > 3 unless on(pod) kube_pod_status_phase{phase="Succeeded"})",
        R"(node_memory_MemAvailable_bytes{instance="a"} / ignoring(type) group_left node_memory_MemTotal_bytes{instance="a"} * 100)",
        R"(max_over_time(rate(container_cpu_usage_seconds_total{container!="",pod=~"web-.+"}[5m])[1h:1m]) > bool 0.8)",
        R"(topk(10, sum without (instance) (rate(requests_total{service="checkout",env="prod"}[10m] offset 1d))) or vector(0))",
        R"(sum(rate(errors_total{app="x"}[5m])) / sum(rate(requests_total{app="x"}[5m])) > 0.01 and sum(rate(requests_total{app="x"}[5m])) > 10)",
    };
    return exprs;
}

void BM_AdjustDashboard(benchmark::State& state) {
    const quellar::ExpressionAdjuster adjuster;
    const auto& exprs = dashboard();
    const std::string restriction = state.range(0) ? "a1b2c3d4e5f60718293a4b5c6d7e8f90" : "";
    std::size_t i = 0;
    long before = gAllocations.load();
    for (auto _ : state) {
        auto r = adjuster.Adjust(restriction, exprs[i]);
        benchmark::DoNotOptimize(r);
        if (++i == exprs.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs/expr"] = benchmark::Counter(
        static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AdjustDashboard)->Arg(1)->ArgName("restricted");
BENCHMARK(BM_AdjustDashboard)->Arg(0)->ArgName("restricted");

void runLong(benchmark::State& state, const std::string& text) {
    const quellar::ExpressionAdjuster adjuster;
    for (auto _ : state) {
        auto r = adjuster.Adjust("p1", text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(text.size()));
}

// About 1 MiB that parses: selectors combined as a balanced tree, so the
// depth stays small.
std::string balanced(int n) {
    if (n == 1) return R"(rate(http_requests_total{job="api",code=~"5.."}[5m]))";
    return "(" + balanced(n / 2) + " + " + balanced(n - n / 2) + ")";
}

void BM_AdjustOneMebibyteBalanced(benchmark::State& state) {
    static const std::string text = balanced(17000);
    state.counters["bytes"] = static_cast<double>(text.size());
    runLong(state, text);
}

// A 1 MiB expression refused for its depth (a long left-leaning chain).
void BM_AdjustOneMebibyteChain(benchmark::State& state) {
    std::string text;
    while (text.size() < (1u << 20)) text += "up{a=\"b\"} + ";
    text += "up";
    runLong(state, text);
}

void BM_AdjustHundredThousandParens(benchmark::State& state) {
    std::string text(100000, '(');
    text += "up";
    text += std::string(100000, ')');
    runLong(state, text);
}

BENCHMARK(BM_AdjustOneMebibyteBalanced)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdjustOneMebibyteChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdjustHundredThousandParens)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
