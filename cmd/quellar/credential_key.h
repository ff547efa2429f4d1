#pragma once
// The key under which a caller's credentials are cached and coalesced.

#include <cstddef>
#include <string>
#include <string_view>

namespace quellar {

inline constexpr std::size_t credentialKeySize = 32;

// SHA-256 of the cookie's length (8 bytes, big-endian), the cookie and the
// token, as 32 raw bytes. The length prefix keeps cookie "ab" with token "c"
// apart from cookie "a" with token "bc"; hashing keeps raw tokens out of the
// long-lived cache and coalescing group. Throws std::bad_alloc when libcrypto
// cannot allocate its context (its only way to fail here).
std::string credentialKey(std::string_view cookieValue, std::string_view token);

}  // namespace quellar
