#pragma once
// How an HttpClient behaves. Each HttpClient keeps its own connection pool per
// io_context, so two clients never share connections.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/httpclient/proxy.h"

namespace platform::httpclient {

// Build it with designated initialisers or by setting fields: fields are
// added where they belong, not at the end, so positional values would land
// on the wrong ones.
struct ClientConfig {
    // Limit on the whole exchange (connecting, TLS, redirects, reading the
    // body); zero means none.
    std::chrono::milliseconds totalTimeout{0};
    // Limit on establishing each connection, name resolution included.
    std::chrono::milliseconds connectTimeout{30000};
    bool verifyTls = true;
    // Authorities in place of the system's bundle file and of its directory
    // respectively (empty: the system's); the other one stays trusted.
    std::string caFile;
    std::string caDir;
    // When set, `environmentProxies` chooses the proxy per request;
    // otherwise every connection is direct.
    bool proxyFromEnvironment = false;
    ProxyEnv environmentProxies;
    bool tcpKeepAlive = true;
    std::chrono::seconds keepAliveIdle{30};
    std::chrono::seconds keepAliveInterval{30};
    // The n-th redirect reply in a row fails the exchange, so at most
    // n requests are sent.
    int maxRedirectReplies = 10;
    // Removed from the request once a redirect leads to another scheme, host
    // or port (matched regardless of letter case).
    std::vector<std::string> headersDroppedOnCrossOriginRedirect;
    // When set, a redirect to another scheme, host or port fails the
    // exchange instead of being followed: an answer that decides something
    // must come from the origin that was asked, over the channel that was
    // configured (a downgrade from https to http is another origin too).
    bool redirectsStayOnOrigin = false;
    std::string userAgent;  // empty: no User-Agent header
    // Most bytes of a reply body read; a longer body fails the exchange, or,
    // with ClientRequest::keepBodyCutShort, comes back cut short at the
    // bound with ClientResponse::bodyOverLimit set. Zero: unbounded.
    std::size_t maxBodyBytes = 0;
    // Kept-alive connections: at most this many stay idle per thread of an
    // io_context, over all of the client's origins and tenants (the one
    // idle longest is closed first), each for at most `maxIdleAge`. Every
    // `idleSweepInterval`, while any are idle, those the backend has closed
    // or sent bytes on are closed.
    std::size_t maxIdleConnections = 256;
    std::chrono::seconds maxIdleAge{90};
    std::chrono::milliseconds idleSweepInterval{2000};
};

}  // namespace platform::httpclient
