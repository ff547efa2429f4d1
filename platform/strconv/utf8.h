#pragma once
// Decoding one UTF-8 sequence at a time. Quoting and log encoding both need to
// tell valid characters from undecodable bytes, one byte at a time.

#include <cstddef>
#include <string_view>

namespace platform::strconv {

inline constexpr char32_t replacementChar = 0xFFFD;

struct DecodedRune {
    char32_t rune;      // replacementChar when the bytes do not decode
    std::size_t width;  // bytes consumed; 1 for an undecodable byte, 0 only for empty input
    bool valid;         // false when the leading byte starts no valid sequence
};

// Decodes the sequence at the start of text. Overlong forms, surrogates,
// values above U+10FFFF and truncated sequences are undecodable, and then only
// the first byte is consumed, so each bad byte is reported on its own.
DecodedRune decodeRune(std::string_view text) noexcept;

}  // namespace platform::strconv
