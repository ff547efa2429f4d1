#pragma once
// Request-target handling: splitting into path and query, reducing the
// absolute form to its path, and cleaning paths.

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// Views into the target that was split.
struct TargetParts {
    std::string_view path;      // "/a/b", or "*" for the asterisk form; not decoded
    std::string_view rawQuery;  // after the first '?', without it
};

// Accepts the origin form ("/p?q"), the absolute form ("http://host/p?q",
// reduced to "/p" and "q") and "*". nullopt for anything else, including a
// path with a malformed percent escape or a control character.
std::optional<TargetParts> splitTarget(std::string_view target);

// Resolves "." and ".." segments and collapses repeated '/'; the result
// starts with '/' and keeps a trailing '/' of the input ("" becomes "/").
std::string cleanPathKeepTrailingSlash(std::string_view path);

}  // namespace platform::http
