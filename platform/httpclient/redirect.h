#pragma once
// The rules for following a redirect reply: which statuses are followed,
// with which method and body, and when two URLs share an origin.

#include <string>
#include <string_view>

namespace platform::httpclient {

// 301, 302, 303, 307 and 308 are followed; other statuses are final, even
// with a Location header.
bool isFollowedRedirect(long status);

// The method of the next request: 301/302/303 turn anything but GET and
// HEAD into GET (and drop the body); 307/308 keep method and body.
std::string redirectMethod(long status, std::string_view method);
bool redirectKeepsBody(long status);

// Same scheme, host (ignoring letter case) and port (default ports filled
// in). URLs that do not parse are never the same origin.
bool sameOrigin(std::string_view a, std::string_view b);

}  // namespace platform::httpclient
