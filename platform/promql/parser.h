#pragma once
// Parsing expression text into a type-checked tree.

#include <cstdint>
#include <string_view>

#include "platform/base/result.h"
#include "platform/promql/ast.h"

namespace platform::promql {

// Deepest nesting accepted, in tree levels. The parser, the printer and the
// walks recurse once per level, so this bounds their stack use; deeper input
// is a parse failure.
inline constexpr std::uint32_t kMaxDepth = 1500;

// Parses and type-checks text. The tree keeps its own copy of every text it
// refers to, so text need not outlive the result.
Result<Expression> parse(std::string_view text);

}  // namespace platform::promql
