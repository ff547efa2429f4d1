// Fuzzes parse -> adjust -> render. Properties:
//  - the rendering of an accepted input parses again and renders the same;
//  - for a restricted caller the adjusted text parses again, every selector in
//    it holds the caller's project, and adjusting it again changes nothing
//    unless a selector of the input had several project matchers (only the
//    first is looked at, and rendering sorts them). The matcher the adjuster
//    appends may take a selector one past the parser's bound on matchers
//    (a bound of ours, not of Prometheus, which takes the text);
//    such a text is refused when parsed again, and that is all it may do.
// The first input byte picks the restriction, so odd project ids are covered.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/quellar/adjust.h"
#include "platform/promql/parser.h"
#include "platform/promql/printer.h"

namespace {

namespace pq = platform::promql;

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
    std::abort();
}

// Visits every selector's matcher list.
template <class F>
void eachSelector(const pq::Node* n, F&& f) {
    if (n == nullptr) return;
    if (auto* v = n->get<pq::VectorSelector>()) return f(v->matchers);
    if (auto* r = n->get<pq::RangeSelector>()) return f(r->matchers);
    pq::forEachChild(*n, [&](const pq::Node* child) { eachSelector(child, f); });
}

// A selector written with as many matchers as the parser takes gets one more
// from the adjuster unless its first project matcher already holds the
// restriction: without one, or when a matcher on another project is replaced
// and the restriction appended.
bool adjusterFillsASelector(const pq::Node* root) {
    bool full = false;
    eachSelector(root, [&](const pq::MatcherList& ms) {
        // Counted with the metric name's matcher, which is not written: a
        // skip one matcher early costs nothing.
        full = full || ms.size() >= pq::kMaxMatchers;
    });
    return full;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view kRestrictions[] = {"p1", "", "a\"b\\c", "project-ü\n", "p"};
    const std::string_view restriction = kRestrictions[data[0] % 5];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto tree = pq::parse(text);
    if (!tree) return 0;
    const std::string canonical = pq::render(*tree->root());
    auto again = pq::parse(canonical);
    if (!again) fail("canonical rendering does not parse", text, canonical + " -- " + again.error());
    const std::string canonical2 = pq::render(*again->root());
    if (canonical2 != canonical) fail("canonical rendering is not stable", canonical, canonical2);

    bool severalProjectMatchers = false;
    eachSelector(tree->root(), [&](const pq::MatcherList& ms) {
        int n = 0;
        for (const auto& m : ms) n += m.name == "project_id";
        severalProjectMatchers = severalProjectMatchers || n > 1;
    });

    const quellar::ExpressionAdjuster adjuster;
    auto adjusted = adjuster.Adjust(restriction, text);
    if (!adjusted) fail("adjusting an accepted text failed", text, adjusted.error());
    if (restriction.empty()) return 0;  // removing matchers may leave a selector with none

    auto reparsed = pq::parse(adjusted.value());
    if (!reparsed && adjusterFillsASelector(tree->root())) return 0;
    if (!reparsed) fail("adjusted text does not parse", adjusted.value(), reparsed.error());
    eachSelector(reparsed->root(), [&](const pq::MatcherList& ms) {
        bool held = false;
        for (const auto& m : ms)
            held = held || (m.kind == pq::MatchKind::Equal && m.name == "project_id" && m.value == restriction);
        if (!held) fail("a selector escapes the restriction", text, adjusted.value());
    });
    auto twice = adjuster.Adjust(restriction, adjusted.value());
    if (!twice) fail("re-adjusting failed", adjusted.value(), twice.error());
    if (!severalProjectMatchers && twice.value() != adjusted.value())
        fail("adjusting is not idempotent", adjusted.value(), twice.value());
    return 0;
}
