#pragma once
// Label matchers: making them and asking whether they accept the empty value.

#include <string_view>

#include "platform/base/result.h"
#include "platform/promql/ast.h"

namespace platform::promql {

// Checks a regular-expression matcher's value, anchored as "^(?:value)$".
// Answers whether the anchored pattern matches the empty text, or the reason
// the pattern does not compile.
Result<bool> regexMatchesEmpty(std::string_view value);

// Whether regexMatchesEmpty has to compile value: a plain alternation of
// literals is answered from its shape alone.
bool regexNeedsCompiling(std::string_view value);

// Makes a matcher of any kind; fails when a regular expression does not compile.
// The matcher refers to name and value, which must outlive it.
Result<LabelMatcher> makeMatcher(MatchKind kind, std::string_view name, std::string_view value);

// An equality matcher compiles nothing and cannot fail.
LabelMatcher makeEqualityMatcher(std::string_view name, std::string_view value);

// Whether the matcher accepts a series that lacks the label (the empty value).
// A regular-expression matcher that does not compile accepts nothing.
bool matchesEmpty(const LabelMatcher& m);

}  // namespace platform::promql
