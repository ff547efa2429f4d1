#pragma once
// Keeps secrets out of the log: identity documents are logged, but a
// caller's token or cookie value echoed inside one is not.

#include <initializer_list>
#include <string>
#include <string_view>

namespace quellar {

// Secrets shorter than this are not searched for: they would match
// ordinary text and could not identify a session on their own.
inline constexpr std::size_t kMinRedactedSecret = 8;

// `text` with every occurrence of each secret replaced by "[REDACTED]".
std::string redactSecrets(std::string_view text, std::initializer_list<std::string_view> secrets);

}  // namespace quellar
