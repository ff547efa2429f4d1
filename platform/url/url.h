#pragma once
// A strict URL parser: what it accepts is what a standards-minded URL parser
// accepts, so an address that would be refused elsewhere is refused here at
// start-up rather than by the first request. Failures read
// `parse "TEXT": reason`.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::url {

struct Url {
    std::string scheme;    // lower-case; empty for a relative reference
    std::string opaque;    // "scheme:rest" where rest does not begin with "/"
    bool hasUserinfo = false;
    std::string userinfo;  // as written (still escaped)
    std::string host;      // as written: reg-name, IPv4 or "[IPv6]"; no port
    std::string port;      // digits only; may be empty
    std::string path;      // decoded
    std::string rawQuery;  // as written, without "?"
    std::string fragment;  // decoded, without "#"
};

platform::Result<Url> parseUrl(std::string_view text);

// The escaped form of a decoded path, as it goes on the wire.
std::string escapePath(std::string_view path);
void appendEscapedPath(std::string& out, std::string_view path);

}  // namespace platform::url
