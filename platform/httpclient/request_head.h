#pragma once
// The bytes of one request as the client sends them, serialised into one
// buffer so that a request costs one write. The layout is the one the
// backend has always received: request line, Host, credentials, User-Agent,
// "Accept: */*", the caller's headers, and Content-Length when there is a
// body (or for POST); nothing else, in particular no Accept-Encoding.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpclient/hop_target.h"

namespace platform::httpclient {

struct RequestHead {
    std::string_view method;
    const HopTarget* target = nullptr;
    // Through an HTTP proxy (not tunnelled): the absolute form, with the
    // proxy's credentials ("Basic ...", empty for none).
    bool absoluteForm = false;
    std::string_view proxyAuthorization;
    std::string_view userAgent;  // empty: none
    const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
    std::string_view body;
};

// Replaces `out` with the request (head and body); `out` keeps its capacity.
void serialiseRequest(const RequestHead& head, std::string& out);

// The CONNECT request that opens a tunnel to host:port through a proxy.
void serialiseConnect(std::string_view host, std::string_view port, std::string_view proxyAuthorization,
                      std::string_view userAgent, std::string& out);

// "Basic <base64(user:password)>" for userinfo as written in a URL
// (percent-escapes decoded); empty for empty userinfo.
std::string basicCredentials(std::string_view userinfo);

}  // namespace platform::httpclient
