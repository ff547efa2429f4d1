/*
 * Splits a URL once into its parts and rebuilds from them the full URL, the request target or the
 * origin. parseBaseUrl fills the fields and the const methods only read them. The base path is
 * kept decoded and is escaped only as join or target writes it out.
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
    // For an empty or all-slash path the search gives npos, and npos + 1 wraps to 0, so everything
    // is erased; "/api//" stops at index 3 and keeps "/api".
    path.erase(path.find_last_not_of('/') + 1);
    base.path_ = std::move(path);
    return base;
}

namespace {

void appendOrigin(std::string& out, const std::string& scheme, bool hasUserinfo, const std::string& userinfo,
                  const std::string& host, const std::string& port) {
    if (!scheme.empty()) out.append(scheme).push_back(':');
    out += "//";
    // The flag decides, not the text, so userinfo that is present but empty still writes its "@".
    if (hasUserinfo) out.append(userinfo).push_back('@');
    out += host;
    if (!port.empty()) out.append(":").append(port);
}

}  // namespace

std::string BaseUrl::join(std::string_view path, std::size_t spare) const {
    std::string joined = joinPath(path_, path);
    std::string out;
    out.reserve(scheme_.size() + userinfo_.size() + host_.size() + port_.size() + joined.size() + 8 + spare);
    appendOrigin(out, scheme_, hasUserinfo_, userinfo_, host_, port_);
    if (!joined.empty() && joined.front() != '/') out.push_back('/');
    appendEscapedPath(out, joined);
    return out;
}

std::string BaseUrl::target(std::string_view path, std::size_t spare) const {
    const std::string joined = joinPath(path_, path);
    std::string out;
    // Escapes may make the path longer; a reserve for the usual case.
    out.reserve(joined.size() + 1 + spare);
    // Unlike join, which adds nothing for an empty path, this writes "/".
    if (joined.empty() || joined.front() != '/') out.push_back('/');
    appendEscapedPath(out, joined);
    return out;
}

std::string BaseUrl::origin() const {
    std::string out;
    appendOrigin(out, scheme_, hasUserinfo_, userinfo_, host_, port_);
    return out;
}

}  // namespace platform::url
