#pragma once
// Lexical path normalisation for slash-separated URL paths.

#include <string>
#include <string_view>

namespace platform::url {

// The shortest equivalent path: repeated "/" collapsed, "." removed, ".."
// removing the element before it (and dropped at the root), no trailing "/"
// except for the root itself. A relative path stays relative; an empty result
// is ".".
std::string cleanPathDropTrailingSlash(std::string_view path);

// `a` and `b` joined by "/" and cleaned; empty elements are ignored and two
// empty elements give "".
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace platform::url
