#pragma once
// The parameters of one request once parsed: views into the request's own
// query string and body, so that the parsed form costs no copy of what the
// caller sent (the body's bytes are already counted in the body budget).

#include <string_view>
#include <vector>

#include "platform/url/param_views.h"

namespace platform::http {

// One part of a multipart body: its header block and its content.
struct MultipartPart {
    std::string_view headers;
    std::string_view content;
};

struct FormParams {
    std::vector<platform::url::RawParam> url;   // of the query string
    std::vector<platform::url::RawParam> body;  // of a form-encoded POST body
    std::vector<MultipartPart> parts;           // of a multipart/form-data body
};

}  // namespace platform::http
