#pragma once
// Small ASCII helpers for HTTP text: header names, methods and media types
// compare without regard to ASCII case (the folding is strconv's), and the
// token and whitespace rules of HTTP.

#include <string_view>

#include "platform/strconv/ascii.h"

namespace platform::http::ascii {

using platform::strconv::ascii::iequals;
using platform::strconv::ascii::lower;
using platform::strconv::ascii::toLower;

// Optional whitespace of HTTP: blanks and tabs.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A token character of HTTP (field names, methods, parameter names).
inline bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

inline bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

}  // namespace platform::http::ascii
