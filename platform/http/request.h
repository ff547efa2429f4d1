#pragma once
// One incoming HTTP request as the router and the route handlers see it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/cancellation.h"

namespace platform::http {

// A body is kept in memory only up to this many bytes: enough to tell whether
// a form-encoded body is within the 10 MiB for which its parameters count.
inline constexpr std::size_t kMaxBodyInMemory = 10 * 1024 * 1024 + 1;

struct Request {
    std::string method;    // as sent: "GET", "POST", ...
    std::string target;    // raw request-target, e.g. "/api/v1/query?query=up"
    std::string path;      // target up to the first '?', not decoded
    std::string rawQuery;  // target after the first '?', without it; empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;      // at most kMaxBodyInMemory bytes of the body
    bool bodyComplete = true;  // false when the body was longer than kMaxBodyInMemory
    // Fires when the caller's connection goes away while the request is served.
    platform::async::Cancellation cancellation;

    // First value of a header; names compare without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
    // Every value of a header, in order.
    std::vector<std::string_view> headerValues(std::string_view name) const;
    // The media type of Content-Type, lower-cased, without parameters ("" when absent).
    std::string mediaType() const;
};

}  // namespace platform::http
