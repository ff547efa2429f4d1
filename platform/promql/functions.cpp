/*
 * Keeps the signatures of the PromQL functions in a table built at compile time and finds one by
 * name with a binary search. The table's order is checked during compilation, so a misplaced row
 * stops the build instead of making lookups miss.
 */
#include "platform/promql/functions.h"

#include <algorithm>

namespace platform::promql {
namespace {

// One-letter names keep a signature on one row: the braces hold the argument types and the last
// entry is the result type, so rate takes a range vector and yields an instant vector.
constexpr ValueType S = ValueType::Scalar;
constexpr ValueType V = ValueType::InstantVector;
constexpr ValueType M = ValueType::RangeVector;
constexpr ValueType T = ValueType::String;

// Sorted by name for binary search.
constexpr std::array kFunctions = std::to_array<Function>({
    {"abs", {V}, 1, 0, V},
    {"absent", {V}, 1, 0, V},
    {"avg_over_time", {M}, 1, 0, V},
    {"ceil", {V}, 1, 0, V},
    {"changes", {M}, 1, 0, V},
    {"clamp_max", {V, S}, 2, 0, V},
    {"clamp_min", {V, S}, 2, 0, V},
    {"count_over_time", {M}, 1, 0, V},
    {"day_of_month", {V}, 1, 1, V},
    {"day_of_week", {V}, 1, 1, V},
    {"days_in_month", {V}, 1, 1, V},
    {"delta", {M}, 1, 0, V},
    {"deriv", {M}, 1, 0, V},
    {"exp", {V}, 1, 0, V},
    {"floor", {V}, 1, 0, V},
    {"histogram_quantile", {S, V}, 2, 0, V},
    {"holt_winters", {M, S, S}, 3, 0, V},
    {"hour", {V}, 1, 1, V},
    {"idelta", {M}, 1, 0, V},
    {"increase", {M}, 1, 0, V},
    {"irate", {M}, 1, 0, V},
    {"label_join", {V, T, T, T}, 4, -1, V},
    {"label_replace", {V, T, T, T, T}, 5, 0, V},
    {"ln", {V}, 1, 0, V},
    {"log10", {V}, 1, 0, V},
    {"log2", {V}, 1, 0, V},
    {"max_over_time", {M}, 1, 0, V},
    {"min_over_time", {M}, 1, 0, V},
    {"minute", {V}, 1, 1, V},
    {"month", {V}, 1, 1, V},
    {"predict_linear", {M, S}, 2, 0, V},
    {"quantile_over_time", {S, M}, 2, 0, V},
    {"rate", {M}, 1, 0, V},
    {"resets", {M}, 1, 0, V},
    {"round", {V, S}, 2, 1, V},
    {"scalar", {V}, 1, 0, S},
    {"sort", {V}, 1, 0, V},
    {"sort_desc", {V}, 1, 0, V},
    {"sqrt", {V}, 1, 0, V},
    {"stddev_over_time", {M}, 1, 0, V},
    {"stdvar_over_time", {M}, 1, 0, V},
    {"sum_over_time", {M}, 1, 0, V},
    {"time", {}, 0, 0, S},
    {"timestamp", {V}, 1, 0, V},
    {"vector", {S}, 1, 0, V},
    {"year", {V}, 1, 1, V},
});

// Adding or removing a function means changing this count too, which exposes a row lost by
// accident.
static_assert(kFunctions.size() == 46);
// The order is by character, not by number: log10 comes before log2 because 1 sorts before 2, and
// sort precedes sort_desc as its prefix.
static_assert(std::is_sorted(kFunctions.begin(), kFunctions.end(),
                             [](const Function& a, const Function& b) { return a.name < b.name; }));

}  // namespace

const Function* findFunction(std::string_view name) {
    auto it = std::lower_bound(kFunctions.begin(), kFunctions.end(), name,
                               [](const Function& f, std::string_view n) { return f.name < n; });
    // The search stops at the first name not less than the one sought: "log" lands on log10 and
    // fails the comparison. The end test must come first, as a name past "year" leaves no element
    // to read. Case counts, so "Rate" is not found.
    if (it == kFunctions.end() || it->name != name) return nullptr;
    // The pointer refers to the static table, so it stays valid for the whole program and must not
    // be freed.
    return &*it;
}

}  // namespace platform::promql
