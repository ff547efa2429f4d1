#pragma once
// Keeps secrets out of the log: identity documents are logged, but a
// caller's token or cookie value echoed inside one is not.

#include <initializer_list>
#include <string>
#include <string_view>

namespace quellar {

// Secrets shorter than this are searched for only as whole JSON strings:
// as raw substrings they would match ordinary text.
inline constexpr std::size_t kMinRedactedSubstring = 8;

// `text` with the secrets replaced by "[REDACTED]". In a JSON document every
// string (member names included) that is one of the secrets, or holds one of
// at least kMinRedactedSubstring bytes, is replaced after unescaping, and the
// document is written anew; any other text has such substrings replaced.
// Text that holds no secret comes back unchanged, byte for byte.
std::string redactSecrets(std::string_view text, std::initializer_list<std::string_view> secrets);

}  // namespace quellar
