#pragma once
// The two kinds of client the tests drive, written out in full so that the
// tests see only what they set and nothing from the environment.

#include <chrono>

#include "platform/httpclient/client_config.h"

namespace platform::httpclient::test_support {

inline constexpr const char* kTestUserAgent = "httpclient-test";

// As the validation client is: direct, with an overall limit; credentials
// stay with the origin they were sent to.
inline ClientConfig boundedClientConfig() {
    ClientConfig config;
    config.totalTimeout = std::chrono::seconds(10);
    config.proxyFromEnvironment = false;
    config.maxRedirectReplies = 10;
    config.headersDroppedOnCrossOriginRedirect = {"X-Auth-Token", "X-Subject-Token", "Cookie"};
    config.userAgent = kTestUserAgent;
    return config;
}

// As the backend client is: no overall limit, proxies chosen per request
// from `environmentProxies` (none until a test sets some), every header
// carried along a redirect.
inline ClientConfig beastClientConfig() {
    ClientConfig config;
    config.totalTimeout = std::chrono::milliseconds(0);
    config.connectTimeout = std::chrono::seconds(30);
    config.tcpKeepAlive = true;
    config.keepAliveIdle = std::chrono::seconds(30);
    config.keepAliveInterval = std::chrono::seconds(30);
    config.proxyFromEnvironment = true;
    config.environmentProxies = ProxyEnv{};
    config.maxRedirectReplies = 10;
    config.userAgent = kTestUserAgent;
    return config;
}

}  // namespace platform::httpclient::test_support
