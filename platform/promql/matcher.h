#pragma once
// Label matchers: making them and asking whether they accept the empty value.

#include <cstdint>
#include <string_view>

#include "platform/base/result.h"
#include "platform/promql/ast.h"

namespace platform::promql {

// What checking the regular expressions of one expression may cost RE2. Its
// work has two parts, and each is bounded for the whole expression, so that
// the costliest expression the other bounds admit is checked in a few
// milliseconds:
// - reading the patterns, about 10 to 40 ns per byte, but tens of
//   microseconds for each Unicode class such as \pL, counted as
//   kUnicodeClassBytes bytes, and some for a bracketed class read
//   case-insensitively, counted as kFoldedClassBytes;
// - compiling them, about 0.1 to 0.25 microseconds per program instruction,
//   whatever the pattern. A hostile pattern such as "[a-z]{1000}[a-z]{1000}..."
//   builds a thousand instructions per dozen bytes; a templated alternation of
//   a thousand host names with a character class in each, some 20,000.
// Patterns answered from their shape (see regexNeedsCompiling) cost neither.
inline constexpr std::int64_t kMaxRegexBytes = 32 * 1024;
inline constexpr std::int64_t kUnicodeClassBytes = 2048;
inline constexpr std::int64_t kFoldedClassBytes = 256;
inline constexpr std::int64_t kMaxRegexInstructions = 32768;

// What is left of an expression's budget.
struct RegexBudget {
    std::int64_t bytes = kMaxRegexBytes;
    std::int64_t instructions = kMaxRegexInstructions;
};

// Checks a regular-expression matcher's value, anchored as "^(?:value)$", as
// Prometheus's (Go's) regexp reads it. Answers whether the anchored pattern
// matches the empty text, or the reason the pattern is refused. What the
// check costs is taken from budget; a pattern that would take it below zero
// is refused.
Result<bool> regexMatchesEmpty(std::string_view value, RegexBudget& budget);
// The same with a whole budget of its own.
Result<bool> regexMatchesEmpty(std::string_view value);

// Whether regexMatchesEmpty has to compile value: a plain alternation of
// literals is answered from its shape alone.
bool regexNeedsCompiling(std::string_view value);

// An equality matcher compiles nothing and cannot fail.
LabelMatcher makeEqualityMatcher(std::string_view name, std::string_view value);

}  // namespace platform::promql
