/*
 * Looks up request parameters by name in up to three places, where the first place that has the
 * name decides. formValue asks formOrUrlValue, which parses the form body and the query string
 * afresh on each call, and turns to the multipart fields only when both lack the name. Code that
 * needs several parameters can parse once and use bodyOrUrlValue instead.
 */
#include "cmd/quellar/form_values.h"

#include "platform/http/multipart.h"

namespace quellar {

std::vector<platform::url::Param> formBodyParams(const platform::http::Request& r) {
    if (r.method != "POST" || r.mediaType() != "application/x-www-form-urlencoded") return {};
    // A body of exactly 10485760 bytes still counts. A longer or incomplete one gives no
    // parameters at all, because its last value could be cut short.
    if (!r.bodyComplete || r.body.size() > kMaxFormBody) return {};
    return platform::url::parseQuery(r.body);
}

std::optional<std::string_view> bodyOrUrlValue(const std::vector<platform::url::Param>& bodyParams,
                                               const std::vector<platform::url::Param>& urlParams,
                                               std::string_view name) {
    if (auto v = platform::url::firstValue(bodyParams, name)) return v;
    return platform::url::firstValue(urlParams, name);
}

std::optional<std::string> multipartValue(const platform::http::Request& r, std::string_view name) {
    if (r.mediaType() == "multipart/form-data") return platform::http::multipartField(r, name);
    return std::nullopt;
}

std::optional<std::string> formOrUrlValue(const platform::http::Request& r, std::string_view name) {
    // Named, so that they outlive the view into them until it is copied.
    const auto bodyParams = formBodyParams(r);
    const auto urlParams = platform::url::parseQuery(r.rawQuery);
    auto v = bodyOrUrlValue(bodyParams, urlParams, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::string> formValue(const platform::http::Request& r, std::string_view name) {
    if (auto v = formOrUrlValue(r, name)) return v;
    return multipartValue(r, name);
}

}  // namespace quellar
