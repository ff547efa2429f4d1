#pragma once
// Reading cookies sent by the caller.

#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace platform::http {

// The value of the first cookie named exactly `name` across all "Cookie"
// headers in order, with one pair of surrounding double quotes removed; ""
// when there is none. Pairs are split at ';' and trimmed; a pair with an
// invalid name or value is skipped, as browsers and servers commonly do.
std::string firstCookie(const Request& request, std::string_view name);
// The same value as a view into the request's headers, valid while the
// request lives: no copy on a path that only looks at it.
std::string_view firstCookieView(const Request& request, std::string_view name);

// A byte that may stand in a cookie value, leniently: printable ASCII
// including blank and comma, but not the characters that would break the
// header's own syntax (double quote, ';', backslash).
constexpr bool isCookieValueByte(char c) noexcept {
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace platform::http
