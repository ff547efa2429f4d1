#pragma once

namespace platform::promql {

// True for the code points a quoted string may carry unescaped: Unicode letters,
// marks, numbers, punctuation and symbols, and the ASCII space.
bool isPrintable(char32_t c);

}  // namespace platform::promql
