// Adjust (parse + walk + render) on typical dashboard expressions, on very
// long and very deep input, with the heap allocations per call counted; and
// the memory one parse takes per input byte for the costliest shapes of text.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

#include "cmd/quellar/adjust.h"
#include "platform/promql/ast.h"
#include "platform/promql/parser.h"

// Counting allocator for this binary only: every heap allocation is counted so
// the figures show allocations per expression.
// Live and peak heap bytes are tracked too, for the memory figures.
namespace {
std::atomic<long> gAllocations{0};
std::atomic<long> gLiveBytes{0};
std::atomic<long> gPeakBytes{0};

void countFree(void* p) {
    if (p != nullptr) gLiveBytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) {
        long live = gLiveBytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                    static_cast<long>(malloc_usable_size(p));
        long peak = gPeakBytes.load(std::memory_order_relaxed);
        while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
        }
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { countFree(p); }
void operator delete[](void* p) noexcept { countFree(p); }
void operator delete(void* p, std::size_t) noexcept { countFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countFree(p); }
// The arena's blocks come through the aligned forms.
void* operator new(std::size_t n, std::align_val_t) { return operator new(n); }
void* operator new[](std::size_t n, std::align_val_t) { return operator new(n); }
void operator delete(void* p, std::align_val_t) noexcept { countFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { countFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { countFree(p); }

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

// The most selectors a text may hold, combined as a balanced tree so the depth
// stays small: each leaf is a call and a selector, each join an addition in
// parentheses, 19,998 nodes and about 300 KB.
std::string balanced(int n) {
    if (n == 1) return R"(rate(http_requests_total{job="api",code=~"5.."}[5m]))";
    return "(" + balanced(n / 2) + " + " + balanced(n - n / 2) + ")";
}

void BM_AdjustBalancedAtNodeBound(benchmark::State& state) {
    static const std::string text = balanced(5000);
    state.counters["bytes"] = static_cast<double>(text.size());
    runLong(state, text);
}

// A text of almost 1 MiB refused for its depth (a long left-leaning chain).
void BM_AdjustOneMebibyteChain(benchmark::State& state) {
    std::string text;
    while (text.size() < (1u << 20) - 16) text += "up{a=\"b\"} + ";
    text += "up";
    runLong(state, text);
}

void BM_AdjustHundredThousandParens(benchmark::State& state) {
    std::string text(100000, '(');
    text += "up";
    text += std::string(100000, ')');
    runLong(state, text);
}

// Regular expressions that cost RE2 far more than their length, one hostile
// expression per row: the rows with "refused" in their label must fail,
// the others must pass; each reports whether it did.
std::string repeated(const std::string& item, int n, const std::string& sep = "") {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i > 0 ? sep : "") + item;
    return s;
}
std::string selectorsOf(const std::string& pattern, int n) {
    return repeated("up{a=~\"" + pattern + "\"}", n, " or ");
}

struct HostileRegex {
    const char* label;
    std::string text;
};

const std::vector<HostileRegex>& hostileRegexes() {
    static const std::vector<HostileRegex> cases = {
        {"hundred_patterns_of_20_repetitions", selectorsOf(repeated("[a-z]{1000}", 20), 100)},
        {"repetitions_at_instruction_budget", selectorsOf("[a-z]{1000}", 32)},
        {"classes_at_byte_budget", selectorsOf(repeated("[a-z]", 6553), 1)},
        {"negated_classes_at_byte_budget", selectorsOf(repeated("[^a]", 8190), 1)},
        {"folded_wide_ranges_at_byte_budget", selectorsOf(repeated("(?i:[\\\\x{80}-\\\\x{10FFFF}])", 117), 1)},
        {"unicode_letters_at_budget", selectorsOf(repeated("\\\\pL", 15), 1)},
        {"unicode_scripts_at_byte_budget", selectorsOf(repeated("\\\\p{Greek}", 15), 1)},
        {"hundred_unicode_letter_repetitions", selectorsOf("\\\\pL{1000}", 100)},
    };
    return cases;
}

void BM_AdjustHostileRegexes(benchmark::State& state) {
    const auto& c = hostileRegexes()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(c.label);
    const quellar::ExpressionAdjuster adjuster;
    bool accepted = false;
    for (auto _ : state) {
        auto r = adjuster.Adjust("p1", c.text);
        accepted = r.ok();
        benchmark::DoNotOptimize(r);
    }
    state.counters["accepted"] = accepted ? 1 : 0;
    state.counters["bytes"] = static_cast<double>(c.text.size());
}
BENCHMARK(BM_AdjustHostileRegexes)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AdjustBalancedAtNodeBound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdjustOneMebibyteChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdjustHundredThousandParens)->Unit(benchmark::kMicrosecond);

// --- memory per input byte ---------------------------------------------------
// Each shape is a text built from n repetitions of its costliest element.
// "at_bound" is the largest n the parser accepts, "mebibyte" fills the length
// bound (refused for most shapes, which shows what a refusal costs). Counters:
// arena_B/B, the bytes the tree's arena took from the heap (its inline block
// included) per input byte; heap_B/B, the peak of all live heap bytes during
// the parse (arena, scratch lists, regex compiles) per input byte.

// Arena blocks come from the default memory resource; this one counts them.
class CountingResource : public std::pmr::memory_resource {
public:
    long bytes = 0;

private:
    void* do_allocate(std::size_t n, std::size_t align) override {
        bytes += static_cast<long>(n);
        return std::pmr::new_delete_resource()->allocate(n, align);
    }
    void do_deallocate(void* p, std::size_t n, std::size_t align) override {
        std::pmr::new_delete_resource()->deallocate(p, n, align);
    }
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

std::string times(const std::string& item, long n, const std::string& sep = "") {
    std::string s;
    s.reserve(static_cast<std::size_t>(n) * (item.size() + sep.size()));
    for (long i = 0; i < n; ++i) {
        if (i > 0) s += sep;
        s += item;
    }
    return s;
}

// Items combined two by two with op, so depth stays logarithmic.
std::string balancedOf(const std::string& item, long n, const std::string& op) {
    if (n == 1) return item;
    return "(" + balancedOf(item, n / 2, op) + op + balancedOf(item, n - n / 2, op) + ")";
}

struct Shape {
    const char* name;
    std::string (*text)(long n);
    long bytesPerUnit;  // about, to size the mebibyte variant
    long atBound;       // largest n accepted
};

namespace pq = platform::promql;

const Shape kShapes[] = {
    {"label_join_args", [](long n) { return "label_join(up,\"a\",\"b\"" + times(",\"\"", n) + ")"; }, 3,
     pq::kMaxArguments - 3},
    {"one_selector_matchers", [](long n) { return "{b=\"y\"" + times(",a=\"\"", n) + "}"; }, 5,
     pq::kMaxMatchers - 1},
    {"selectors_of_full_width",
     [](long n) { return balancedOf("{b=\"y\"" + times(",a=\"\"", pq::kMaxMatchers - 1) + "}", n, " or "); },
     5 * pq::kMaxMatchers, 2000},
    {"a_plus_a_chain", [](long n) { return times("a", n, "+"); }, 2, pq::kMaxDepth},
    {"balanced_numbers", [](long n) { return balancedOf("1", n, "+"); }, 4, (pq::kMaxNodes + 2) / 3},
    {"deep_parens", [](long n) { return std::string(static_cast<std::size_t>(n), '(') + "up" +
                                        std::string(static_cast<std::size_t>(n), ')'); },
     2, pq::kMaxDepth - 1},
    {"short_regexes_compiled", [](long n) { return "{b=\"y\"" + times(",a=~\"[x]\"", n) + "}"; }, 9,
     pq::kMaxMatchers - 1},
    {"short_regexes_plain", [](long n) { return "{b=\"y\"" + times(",a=~\"x\"", n) + "}"; }, 7,
     pq::kMaxMatchers - 1},
    {"grouping_labels", [](long n) { return "sum by (" + times("a", n, ",") + ") (up)"; }, 2, pq::kMaxLabels},
    {"escaped_string", [](long n) { return "label_join(up,\"a\",\"b\",\"" + times("\\n", n) + "\")"; }, 2,
     (static_cast<long>(pq::kMaxLength) - 30) / 2},
};

void BM_ParseMemory(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    const long n = state.range(1) != 0 ? shape.atBound
                                       : std::max(1L, static_cast<long>(pq::kMaxLength) / shape.bytesPerUnit - 16);
    std::string text = shape.text(n);
    if (state.range(1) == 0 && text.size() > pq::kMaxLength) text.resize(pq::kMaxLength);
    state.SetLabel(std::string(shape.name) + (state.range(1) != 0 ? "/at_bound" : "/mebibyte"));
    CountingResource counting;
    long arenaBytes = 0;
    long heapPeak = 0;
    bool accepted = false;
    for (auto _ : state) {
        std::pmr::memory_resource* old = std::pmr::set_default_resource(&counting);
        counting.bytes = 0;
        const long liveBefore = gLiveBytes.load();
        gPeakBytes.store(liveBefore);
        {
            auto r = pq::parse(text);
            accepted = r.ok();
            heapPeak = gPeakBytes.load() - liveBefore;
        }
        std::pmr::set_default_resource(old);
        arenaBytes = counting.bytes + static_cast<long>(sizeof(pq::Arena));
    }
    const auto size = static_cast<double>(text.size());
    state.counters["input_B"] = size;
    state.counters["accepted"] = accepted ? 1 : 0;
    state.counters["arena_B/B"] = static_cast<double>(arenaBytes) / size;
    state.counters["heap_B/B"] = static_cast<double>(heapPeak) / size;
    state.counters["heap_KiB"] = static_cast<double>(heapPeak) / 1024;
}
BENCHMARK(BM_ParseMemory)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<long>(std::size(kShapes)) - 1, 1), {1, 0}})
    ->ArgNames({"shape", "at_bound"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
