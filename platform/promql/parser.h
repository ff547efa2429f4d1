#pragma once
// Parsing expression text into a type-checked tree.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/result.h"
#include "platform/promql/ast.h"

namespace platform::promql {

// Deepest nesting accepted, in tree levels. The parser, the printer and the
// walks recurse once per level, so this bounds their stack use; deeper input
// is a parse failure.
inline constexpr std::uint32_t kMaxDepth = 1500;

// Bounds on the size and width of one expression, so that what a caller can
// make a parse cost is a small multiple of a text that is itself bounded.
// Each is checked when it is reached, before more memory is taken; going over
// is a parse failure. Dashboard queries are a few hundred bytes with tens of
// nodes, a handful of matchers per selector and arguments per call; the
// largest seen (a templated regex listing thousands of hosts) are some tens of
// KiB with a few hundred nodes. Every bound is far above that.
//
// Text length, checked before lexing. Every expression reaches Prometheus
// inside a URL, and Prometheus refuses a request line over 1 MiB: a longer
// text renders (short of padding it with comments or blanks) to more than
// that and could never be answered.
inline constexpr std::size_t kMaxLength = std::size_t{1} << 20;
// Tree nodes. A node takes about a hundred bytes of the arena, so this keeps
// a node-dense text (such as "1+1+1...") to a couple of MiB; 20,000
// selectors, once each carries its project, would alone fill the 1 MiB URL.
inline constexpr std::uint32_t kMaxNodes = 20000;
// Arguments of one function call (only label_join takes more than five).
inline constexpr std::uint32_t kMaxArguments = 100;
// Labels of one by, without, on, ignoring, group_left or group_right list.
inline constexpr std::uint32_t kMaxLabels = 100;
// Matchers written between the braces of one selector. The adjuster may add
// one more to the parsed tree; that tree still renders.
inline constexpr std::uint32_t kMaxMatchers = 100;
// Regular-expression matchers whose pattern is compiled to be checked (a
// plain alternation of literals such as "api|web.*" is checked without
// compiling). A compile costs microseconds for ordinary patterns but up to
// a few hundred milliseconds for short hostile ones such as "\pL{1000}",
// which is why this bound is low.
inline constexpr std::uint32_t kMaxRegexes = 100;

// Parses and type-checks text. The tree keeps its own copy of every text it
// refers to, so text need not outlive the result.
Result<Expression> parse(std::string_view text);

}  // namespace platform::promql
