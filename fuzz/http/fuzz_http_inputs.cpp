// Fuzzes the parsers of what a caller's request carries: the request target,
// cookies, media types and multipart bodies. The first byte picks the parser.
// Properties, beyond no crash, leak or undefined behaviour:
//  - a cleaned path starts with "/", holds no "//", "/./" or "/../" and
//    cleaning it again changes nothing;
//  - a decoded text is never longer than its encoding;
//  - a cookie value or multipart field found is part of what was sent;
//  - a media type and its parameter names come back lower-cased.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/cookie.h"
#include "platform/http/media_type.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"
#include "platform/http/target.h"
#include "platform/strconv/percent.h"

namespace {

namespace ph = platform::http;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view got) {
    std::fprintf(stderr, "%s\n  input: %.*s\n  got:   %.*s\n", what, static_cast<int>(input.size()), input.data(),
                 static_cast<int>(got.size()), got.data());
    std::abort();
}

bool hasUpper(std::string_view s) {
    for (char c : s)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

void checkCleanPath(std::string_view input, std::string_view path) {
    const std::string clean = ph::cleanPathKeepTrailingSlash(path);
    if (clean.empty() || clean[0] != '/') fail("clean path does not start with /", input, clean);
    if (clean.find("//") != std::string::npos) fail("clean path holds //", input, clean);
    if (clean.find("/./") != std::string::npos || clean.find("/../") != std::string::npos)
        fail("clean path holds a dot segment", input, clean);
    if (ph::cleanPathKeepTrailingSlash(clean) != clean) fail("cleaning is not idempotent", input, clean);
}

void fuzzTarget(std::string_view text) {
    if (auto parts = ph::splitTarget(text)) {
        if (parts->path != "*") checkCleanPath(text, parts->path);
        if (parts->path.size() + parts->rawQuery.size() > text.size()) fail("parts longer than target", text, parts->path);
    }
    if (auto decoded = platform::strconv::percentDecode(text)) {
        if (decoded->size() > text.size()) fail("decoded text longer than its encoding", text, *decoded);
        checkCleanPath(text, *decoded);
    }
}

// Each line of the text is one header value.
ph::Request requestWith(std::string_view headerName, std::string_view text) {
    ph::Request r;
    r.method = "POST";
    r.target = "/";
    r.path = "/";
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        r.headers.emplace_back(std::string(headerName), std::string(text.substr(start, end - start)));
        start = end + 1;
    }
    return r;
}

void fuzzCookie(std::string_view text) {
    const ph::Request r = requestWith("Cookie", text);
    for (std::string_view name : {"session", "a", ""}) {
        const std::string value = ph::firstCookie(r, name);
        if (!value.empty() && text.find(value) == std::string_view::npos) fail("cookie value not sent", text, value);
    }
}

void fuzzMediaType(std::string_view text) {
    auto m = ph::parseMediaType(text);
    if (!m) return;
    if (hasUpper(m->value)) fail("media type not lower-cased", text, m->value);
    for (const auto& [name, value] : m->params) {
        if (hasUpper(name)) fail("parameter name not lower-cased", text, name);
        auto first = m->param(name);
        if (!first) fail("parameter not found by its own name", text, name);
    }
}

// The first line is the Content-Type value, the rest the body.
void fuzzMultipart(std::string_view text) {
    const std::size_t nl = text.find('\n');
    std::string_view contentType = text.substr(0, nl);
    ph::Request r;
    r.method = "POST";
    r.target = "/";
    r.path = "/";
    r.headers.emplace_back("Content-Type", std::string(contentType));
    r.body = nl == std::string_view::npos ? std::string() : std::string(text.substr(nl + 1));
    for (std::string_view name : {"query", "all_projects", ""}) {
        auto field = ph::multipartField(r, name);
        if (field && !field->empty() && r.body.find(*field) == std::string::npos)
            fail("multipart field not part of the body", text, *field);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: fuzzTarget(text); break;
        case 1: fuzzCookie(text); break;
        case 2: fuzzMediaType(text); break;
        default: fuzzMultipart(text); break;
    }
    return 0;
}
