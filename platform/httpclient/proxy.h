#pragma once
// Choosing the outbound proxy for a URL from the standard environment
// variables, read once into a snapshot: the client never consults the
// environment by itself.

#include <string>
#include <string_view>

namespace platform::httpclient {

// A snapshot of the proxy variables; the upper-case name wins when both are
// set and non-empty.
struct ProxyEnv {
    std::string httpProxy;   // HTTP_PROXY, http_proxy
    std::string httpsProxy;  // HTTPS_PROXY, https_proxy
    std::string allProxy;    // ALL_PROXY, all_proxy: when the scheme's own is unset
    std::string noProxy;     // NO_PROXY, no_proxy

    static ProxyEnv fromEnvironment();
};

// The proxy to use for `url` ("" = connect directly). "localhost" and
// loopback addresses are always direct. NO_PROXY is a comma-separated list
// of "*", IP addresses, CIDR ranges, and host names with an optional port; a
// name matches itself and its subdomains, a leading "." or "*." matches only
// subdomains.
std::string proxyFor(std::string_view url, const ProxyEnv& env);

}  // namespace platform::httpclient
