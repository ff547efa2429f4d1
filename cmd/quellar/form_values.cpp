#include "cmd/quellar/form_values.h"

#include "platform/http/multipart.h"

namespace quellar {

std::vector<platform::url::Param> formBodyParams(const platform::http::Request& r) {
    if (r.method != "POST" || r.mediaType() != "application/x-www-form-urlencoded") return {};
    if (!r.bodyComplete || r.body.size() > kMaxFormBody) return {};
    return platform::url::parseQuery(r.body);
}

namespace {

// First value of a parameter among the body's parameters, then the URL's.
std::optional<std::string> bodyThenUrlValue(const std::vector<platform::url::Param>& bodyParams,
                                            const std::vector<platform::url::Param>& urlParams,
                                            std::string_view name) {
    if (auto v = platform::url::firstValue(bodyParams, name)) return std::string(*v);
    if (auto v = platform::url::firstValue(urlParams, name)) return std::string(*v);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> formValue(const platform::http::Request& r,
                                     const std::vector<platform::url::Param>& bodyParams,
                                     const std::vector<platform::url::Param>& urlParams, std::string_view name) {
    if (auto v = bodyThenUrlValue(bodyParams, urlParams, name)) return v;
    if (r.mediaType() == "multipart/form-data") return platform::http::multipartField(r, name);
    return std::nullopt;
}

std::optional<std::string> formOrUrlValue(const platform::http::Request& r, std::string_view name) {
    // The lists live until the end of this statement, past the copy of the value.
    return bodyThenUrlValue(formBodyParams(r), platform::url::parseQuery(r.rawQuery), name);
}

std::optional<std::string> formValue(const platform::http::Request& r, std::string_view name) {
    // The lists live until the end of this statement, past the copy of the value.
    return formValue(r, formBodyParams(r), platform::url::parseQuery(r.rawQuery), name);
}

}  // namespace quellar
