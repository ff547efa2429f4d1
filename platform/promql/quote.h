#pragma once
// String literals: reading them from expression text and writing them back.

#include <memory_resource>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::promql {

// Decodes one string token including its quotes ("...", '...' or `...`).
// Escape-free texts are returned as a view into token; decoded ones live in arena.
Result<std::string_view> unquote(std::string_view token, std::pmr::memory_resource* arena);

// Appends value between double quotes, escaping what is not printable.
void appendQuoted(std::string& out, std::string_view value);
void appendQuoted(std::pmr::string& out, std::string_view value);

// Decodes one UTF-8 sequence at the start of s (s not empty). Returns the code
// point and sets len; an invalid sequence gives -1 with len 1.
long decodeUtf8(std::string_view s, std::size_t& len);

}  // namespace platform::promql
