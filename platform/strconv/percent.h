#pragma once
// Percent-encoding of URLs and forms: "%" and two hexadecimal digits stand
// for one byte.

#include <optional>
#include <string>
#include <string_view>

#include "platform/strconv/hex.h"

namespace platform::strconv {

// The byte an escape at text[i] (a "%") stands for; -1 when two hexadecimal
// digits do not follow.
constexpr int percentEscapeValue(std::string_view text, std::size_t i) noexcept {
    if (i + 2 >= text.size()) return -1;
    const int hi = hexDigitValue(text[i + 1]);
    const int lo = hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return -1;
    return hi * 16 + lo;
}

// Appends "%" and the byte's two upper-case hexadecimal digits.
inline void appendPercentEscape(std::string& out, unsigned char byte) {
    out.push_back('%');
    appendHex(out, byte, 2, HexCase::upper);
}

// How a "+" reads: itself (paths) or a blank (form-encoded text).
enum class Plus { literal, blank };

// Appends the decoded form of `text` to `out`; false on a bad or truncated
// escape, with `out` holding what was decoded before it.
bool appendPercentDecoded(std::string& out, std::string_view text, Plus plus = Plus::literal);

// The decoded form of `text`; nullopt on a bad or truncated escape.
std::optional<std::string> percentDecode(std::string_view text, Plus plus = Plus::literal);

}  // namespace platform::strconv
