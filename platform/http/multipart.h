#pragma once
// Reading fields of a multipart/form-data request body, as views into it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/form_params.h"
#include "platform/http/request.h"

namespace platform::http {

// The parts of a multipart/form-data body, at most `maxParts` of them.
struct MultipartParts {
    std::vector<MultipartPart> parts;  // views into the request's body
    bool tooMany = false;              // more than maxParts: `parts` is empty
};

// Every part of a request's multipart/form-data body. None when the request
// is not multipart/form-data with a boundary, or when the body is incomplete
// or malformed (a broken body yields no fields at all). Splitting stops at
// the part past `maxParts`, so a body of many tiny parts costs no more than
// that many views.
MultipartParts multipartParts(const Request& request, std::size_t maxParts);

// The content of the first part named `name` that is not a file upload (its
// Content-Disposition has no non-empty "filename"); nullopt when no such part exists.
std::optional<std::string_view> multipartField(const std::vector<MultipartPart>& parts, std::string_view name);

// A request's parts are split at most this many at a time by the lookup below.
inline constexpr std::size_t kMaxMultipartParts = 1000;

// multipartField over the request's parts; nullopt also when the body has
// more than kMaxMultipartParts parts.
std::optional<std::string> multipartField(const Request& request, std::string_view name);

}  // namespace platform::http
