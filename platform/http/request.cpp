/*
 * Header lookups scan the fields in the order received and ignore ASCII case; the views they
 * return point into the request's own strings and last only until those change.
 */
#include "platform/http/request.h"

#include "platform/http/ascii.h"

namespace platform::http {

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (ascii::iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers) {
        if (ascii::iequals(key, name)) values.emplace_back(value);
    }
    return values;
}

std::string Request::mediaType() const {
    auto contentType = header("Content-Type");
    if (!contentType) return {};
    // Only the type itself matters here; broken parameters do not hide it.
    auto type = ascii::trim(contentType->substr(0, contentType->find(';')));
    auto slash = type.find('/');
    // npos is tested first because npos + 1 wraps to 0, and the second check would then look at
    // the whole value instead of a subtype.
    if (slash == std::string_view::npos || !ascii::isToken(type.substr(0, slash)) ||
        !ascii::isToken(type.substr(slash + 1))) {
        return {};
    }
    return ascii::toLower(type);
}

}  // namespace platform::http
