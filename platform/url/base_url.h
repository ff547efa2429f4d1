#pragma once
// A base URL: scheme, host, optional port and an optional path prefix, below
// which request paths are joined.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::url {

class BaseUrl {
public:
    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }  // "[v6]" keeps its brackets
    const std::string& port() const { return port_; }  // empty when not given
    const std::string& path() const { return path_; }  // decoded, no trailing "/"

    // The full URL text (without query) for `path` below the base path: both
    // joined by "/", dot segments resolved, repeated "/" collapsed, no
    // trailing "/". With room for `spare` more bytes (a query), so that
    // appending them does not move the text.
    std::string join(std::string_view path, std::size_t spare = 0) const;
    // Only the path part of join(): escaped, as it goes on the request line,
    // always beginning with "/".
    std::string target(std::string_view path, std::size_t spare = 0) const;
    // Only what join() writes before the path: "scheme://[userinfo@]host[:port]".
    std::string origin() const;

private:
    friend platform::Result<BaseUrl> parseBaseUrl(std::string_view text);

    std::string scheme_;
    std::string userinfo_;
    bool hasUserinfo_ = false;
    std::string host_;
    std::string port_;
    std::string path_;
};

// Parses `text` as a URL; fails with the parser's message (for example
// `parse "http://a b:9090": invalid character " " in host name`). Trailing
// "/" are removed from the path.
platform::Result<BaseUrl> parseBaseUrl(std::string_view text);

}  // namespace platform::url
