#include "cmd/quellar/adjust.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/promql/matcher.h"
#include "platform/promql/parser.h"
#include "platform/promql/printer.h"

namespace quellar {

namespace pq = platform::promql;

namespace {

constexpr std::string_view kProjectLabel = "project_id";

bool isProjectEquality(const pq::LabelMatcher& m, std::string_view restriction) {
    return m.kind == pq::MatchKind::Equal && m.name == kProjectLabel && m.value == restriction;
}

}  // namespace

platform::Result<std::string> ExpressionAdjuster::Adjust(std::string_view restriction,
                                                        std::string_view text) const {
    auto parsed = pq::parse(text);
    if (!parsed) return parsed.failure();
    radjust(restriction, parsed->root());
    std::string out;
    out.reserve(text.size() + text.size() / 4 + 64);
    pq::renderTo(out, *parsed->root());
    return out;
}

// Recursion is bounded by the parser's depth limit.
void ExpressionAdjuster::radjust(std::string_view restriction, pq::Node* node) const {
    if (node == nullptr) return;
    if (auto* v = node->get<pq::VectorSelector>()) {
        v->matchers = adjustPayload(restriction, std::move(v->matchers));
        return;
    }
    if (auto* r = node->get<pq::RangeSelector>()) {
        r->matchers = adjustPayload(restriction, std::move(r->matchers));
        return;
    }
    pq::forEachChild(*node, [&](pq::Node* child) { radjust(restriction, child); });
}

pq::MatcherList ExpressionAdjuster::adjustPayload(std::string_view restriction, pq::MatcherList matchers) const {
    auto first = std::find_if(matchers.begin(), matchers.end(),
                              [](const pq::LabelMatcher& m) { return m.name == kProjectLabel; });
    if (restriction.empty()) {
        if (first != matchers.end()) matchers.erase(first);
        return matchers;
    }
    if (first != matchers.end()) {
        if (isProjectEquality(*first, restriction)) return matchers;
        // Whatever the caller asked of project_id is replaced by a matcher
        // that only series without a project can satisfy ...
        *first = pq::makeEqualityMatcher(kProjectLabel, "");
        // ... and the caller's own project is still required, so no selector
        // ever reaches beyond it.
        if (std::any_of(matchers.begin(), matchers.end(),
                        [&](const pq::LabelMatcher& m) { return isProjectEquality(m, restriction); }))
            return matchers;
    }
    // The list's memory outlives this call; the restriction text may not.
    auto* mem = matchers.get_allocator().resource();
    char* copy = static_cast<char*>(mem->allocate(restriction.size(), 1));
    std::memcpy(copy, restriction.data(), restriction.size());
    matchers.push_back(pq::makeEqualityMatcher(kProjectLabel, std::string_view(copy, restriction.size())));
    return matchers;
}

}  // namespace quellar
