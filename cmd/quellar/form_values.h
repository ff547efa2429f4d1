#pragma once
// Request parameters as callers send them: in the URL, in a form-encoded
// POST body, or as multipart form fields.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/url/query_string.h"

namespace quellar {

// A form-encoded body longer than this contributes no parameters.
inline constexpr std::size_t kMaxFormBody = 10 * 1024 * 1024;

// The server keeps one byte past kMaxFormBody: a body of exactly 10 MiB must
// be told from a longer one, which it keeps cut short and marks incomplete.
static_assert(platform::http::kMaxBodyInMemory == kMaxFormBody + 1,
              "the server must keep a form body up to one byte past the form rule's bound");

// The parameters of a form-encoded POST body; none for any other request.
// Only once the body has been read (Request::readBody).
std::vector<platform::url::Param> formBodyParams(const platform::http::Request& r);

// First value of a parameter: form-encoded body first, then the URL.
// Only once the body has been read.
std::optional<std::string> formOrUrlValue(const platform::http::Request& r, std::string_view name);

// First value of a parameter: form-encoded body first, then the URL, then
// multipart fields. Only once the body has been read.
std::optional<std::string> formValue(const platform::http::Request& r, std::string_view name);

// First value of a parameter among a request's parsed body and URL
// parameters, body first; a view into them.
std::optional<std::string_view> bodyOrUrlValue(const std::vector<platform::url::Param>& bodyParams,
                                               const std::vector<platform::url::Param>& urlParams,
                                               std::string_view name);

// First value of a multipart form field; none when the body is not multipart.
std::optional<std::string> multipartValue(const platform::http::Request& r, std::string_view name);

}  // namespace quellar
