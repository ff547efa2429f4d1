#pragma once
// The key under which a caller's credentials are cached and coalesced.

#include <array>
#include <cstddef>
#include <string_view>

namespace quellar {

inline constexpr std::size_t credentialKeySize = 32;

// SHA-256 of the cookie's length (8 bytes, big-endian), the cookie and the
// token, as 32 raw bytes. The length prefix keeps cookie "ab" with token "c"
// apart from cookie "a" with token "bc"; hashing keeps raw tokens out of the
// long-lived cache and coalescing group. Held by value: made once per
// request, it is never copied to the heap.
class CredentialKey {
public:
    std::string_view view() const noexcept { return {bytes_.data(), bytes_.size()}; }
    operator std::string_view() const noexcept { return view(); }
    static constexpr std::size_t size() noexcept { return credentialKeySize; }
    bool operator==(const CredentialKey&) const = default;

private:
    friend CredentialKey credentialKey(std::string_view cookieValue, std::string_view token);
    std::array<char, credentialKeySize> bytes_{};
};

CredentialKey credentialKey(std::string_view cookieValue, std::string_view token);

}  // namespace quellar
