#pragma once
// The regular-expression syntax Prometheus accepts is that of Go's regexp
// package, which is RE2's syntax less a few things RE2 itself allows. RE2
// checks the rest when it compiles the pattern; this checks what it does not.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::promql {

// Deepest parse tree Go's regexp builds before it refuses a pattern, counted
// as Go counts it (the anchoring around the pattern included).
inline constexpr int kMaxRegexHeight = 1000;

// The reason Go's regexp refuses pattern although RE2 would compile it, or
// nothing. Refused are: bytes that are not UTF-8 (encoded surrogates
// included), the any-byte escape \C, a ")" that closes no group, capture names with other than ASCII
// letters, digits and "_", the Unicode scripts newer than Go's tables, and a
// parse tree higher than kMaxRegexHeight.
// Classes that cost RE2 far more to read than their text.
struct CostlyClasses {
    std::size_t unicode = 0;  // \p and \P: tens of microseconds each
    std::size_t folded = 0;   // bracketed classes read case-insensitively: some microseconds
};

// costly is set to the count of such classes in pattern.
std::optional<std::string> regexRefusedByGo(std::string_view pattern, CostlyClasses& costly);

}  // namespace platform::promql
