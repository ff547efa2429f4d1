#pragma once
// Request parameters as callers send them: in the URL, in a form-encoded
// POST body, or as multipart form fields. They are parsed once per request,
// into views over what the caller sent, within fixed bounds, and shared by
// validation (all_projects) and forwarding (query and the rest).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/request.h"

namespace quellar {

// A form-encoded body longer than this contributes no parameters.
inline constexpr std::size_t kMaxFormBody = 10 * 1024 * 1024;

// The server keeps one byte past kMaxFormBody: a body of exactly 10 MiB must
// be told from a longer one, which it keeps cut short and marks incomplete.
static_assert(platform::http::kMaxBodyInMemory == kMaxFormBody + 1,
              "the server must keep a form body up to one byte past the form rule's bound");

// Prometheus refuses a request line longer than 1 MiB; a forwarded URL
// (path and query string) longer than this is not sent.
inline constexpr std::size_t kMaxForwardedUrl = 1024 * 1024;

// How many parameters one request may carry, the URL's, the form body's and
// the multipart parts together. The query API takes a handful (query, time,
// start, end, step, timeout, limit, ...); this leaves ample room for clients
// that add their own.
inline constexpr std::size_t kMaxParams = 1000;

// The decoded size of all of them together (keys, values, part contents):
// no more than one form body's worth. A body of that size with a long value
// that is never forwarded (all_projects) is a valid request; what is
// forwarded has the forwarded URL's bound besides.
inline constexpr std::size_t kMaxParamBytes = kMaxFormBody;

// Parses the request's parameters into r.form, once: the URL's, those of a
// form-encoded POST body, the parts of a multipart body. A failure, and no
// parameters, when they pass kMaxParams or kMaxParamBytes. Only once the body
// has been read (RequestBody::read).
platform::Status parseParams(platform::http::Request& r);

// The parsed parameters; none until parseParams has succeeded.
const platform::http::FormParams& paramsOf(const platform::http::Request& r);

// First value of a parameter, decoded: form-encoded body first, then the URL.
std::optional<std::string> formOrUrlValue(const platform::http::Request& r, std::string_view name);

// A switch parameter, its first value (body, then URL) read as parseBool
// reads it: true only for the texts it takes as true; absent, empty or
// anything else is false. A long value is not decoded, since no true text is.
bool formOrUrlFlag(const platform::http::Request& r, std::string_view name);

// First value of a parameter, still encoded, as a view: body, then URL.
std::optional<std::string_view> rawFormOrUrlValue(const platform::http::Request& r, std::string_view name);

// First value of a multipart form field, as a view into the body.
std::optional<std::string_view> multipartValue(const platform::http::Request& r, std::string_view name);

// First value of a parameter: form-encoded body first, then the URL, then
// multipart fields.
std::optional<std::string> formValue(const platform::http::Request& r, std::string_view name);

}  // namespace quellar
