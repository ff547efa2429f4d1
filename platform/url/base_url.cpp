/*
 * Splits base URL text into stored parts and later writes them out again with a request path
 * added. The path is kept decoded and without trailing slashes, so joining works on plain text and
 * escapes the result once, at the very end.
 */
#include "platform/url/base_url.h"

#include "platform/url/path_clean.h"
#include "platform/url/url.h"

namespace platform::url {

platform::Result<BaseUrl> parseBaseUrl(std::string_view text) {
    auto parsed = parseUrl(text);
    if (!parsed) return parsed.failure();
    BaseUrl base;
    base.scheme_ = std::move(parsed->scheme);
    base.hasUserinfo_ = parsed->hasUserinfo;
    base.userinfo_ = std::move(parsed->userinfo);
    base.host_ = std::move(parsed->host);
    base.port_ = std::move(parsed->port);
    std::string& path = parsed->path;
    // When the path holds nothing but slashes, or is empty, the search gives npos; npos + 1 wraps
    // to 0, so everything is erased.
    path.erase(path.find_last_not_of('/') + 1);
    base.path_ = std::move(path);
    return base;
}

std::string BaseUrl::join(std::string_view path, std::size_t spare) const {
    std::string joined = joinPath(path_, path);
    std::string out;
    out.reserve(scheme_.size() + userinfo_.size() + host_.size() + port_.size() + joined.size() + 8 + spare);
    if (!scheme_.empty()) out.append(scheme_).push_back(':');
    out += "//";
    if (hasUserinfo_) out.append(userinfo_).push_back('@');
    out += host_;
    if (!port_.empty()) out.append(":").append(port_);
    if (!joined.empty() && joined.front() != '/') out.push_back('/');
    out += escapePath(joined);
    return out;
}

}  // namespace platform::url
