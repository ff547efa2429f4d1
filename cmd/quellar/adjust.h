#pragma once
// Confines an expression to the caller's project by rewriting the "project_id"
// matchers of every selector in it.

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/promql/ast.h"

namespace quellar {

class ExpressionAdjuster {
public:
    // Parses text, adjusts every selector for the restriction (a project id, or
    // empty for an unrestricted caller) and renders the result. On failure the
    // error is the parser's.
    platform::Result<std::string> Adjust(std::string_view restriction, std::string_view text) const;

    // Adjusts every selector in the subtree rooted at node, in place; node may be null.
    void radjust(std::string_view restriction, platform::promql::Node* node) const;

    // Rewrites the matcher list of one selector and returns it. A matcher this
    // adds lives in the list's own memory, so restriction need not outlive it.
    platform::promql::MatcherList adjustPayload(std::string_view restriction,
                                                platform::promql::MatcherList matchers) const;
};

}  // namespace quellar
