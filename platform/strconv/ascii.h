#pragma once
// ASCII case folding: protocol words (header names, media types, keywords)
// compare without regard to ASCII case, never by locale, and other bytes
// are left as they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::strconv::ascii {

constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when a and b are equal once ASCII letters are folded to lower case.
constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

inline std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

}  // namespace platform::strconv::ascii
