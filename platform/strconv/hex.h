#pragma once
// Hexadecimal digits: reading one, and writing a value as a fixed number of
// them.

#include <string>

namespace platform::strconv {

// The value of one hexadecimal digit, either case; -1 for anything else.
constexpr int hexDigitValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class HexCase { lower, upper };

// The digit for the low four bits of `value`.
constexpr char hexDigit(unsigned long value, HexCase letters = HexCase::lower) noexcept {
    constexpr char lowerDigits[] = "0123456789abcdef";
    constexpr char upperDigits[] = "0123456789ABCDEF";
    return (letters == HexCase::lower ? lowerDigits : upperDigits)[value & 0xF];
}

// Appends the low 4 * `digits` bits of `value`, most significant digit first.
template <class String = std::string>
void appendHex(String& out, unsigned long value, int digits, HexCase letters = HexCase::lower) {
    for (int i = digits - 1; i >= 0; --i) out.push_back(hexDigit(value >> (4 * i), letters));
}

}  // namespace platform::strconv
