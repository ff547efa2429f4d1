#pragma once
// Reading fields of a multipart/form-data request body.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace platform::http {

// The content of the first part named `name` that is not a file upload (its
// Content-Disposition has no non-empty "filename"). nullopt when the request
// is not multipart/form-data with a boundary, when the body is incomplete or
// malformed (a broken body yields no fields at all), or when no such part exists.
std::optional<std::string> multipartField(const Request& request, std::string_view name);

}  // namespace platform::http
