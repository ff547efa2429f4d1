// The program's choices for its two outbound clients. What each setting does
// is tested with platform/httpclient; here, that the program asks for it.

#include "cmd/quellar/client_presets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace quellar {
namespace {

using namespace std::chrono_literals;
using platform::httpclient::ClientConfig;
using platform::httpclient::Transport;

TEST(ClientPresets, ValidationIsBoundedDirectAndKeepsCredentialsWithTheirOrigin) {
    const ClientConfig config = validationClientConfig();
    EXPECT_EQ(config.transport, Transport::curl);
    EXPECT_EQ(config.totalTimeout, 10s);
    EXPECT_TRUE(config.verifyTls);
    EXPECT_FALSE(config.proxyFromEnvironment) << "Keystone and the session backend are always reached directly";
    EXPECT_EQ(config.maxRedirectReplies, 10);
    EXPECT_EQ(config.headersDroppedOnCrossOriginRedirect,
              (std::vector<std::string>{"X-Auth-Token", "X-Subject-Token", "Cookie"}));
    EXPECT_EQ(config.userAgent, "quellar");
}

TEST(ClientPresets, BackendIsUnboundedKeptAliveAndProxiedFromTheEnvironment) {
    setenv("HTTP_PROXY", "http://proxy.example:3128", 1);
    setenv("NO_PROXY", "prom.example", 1);
    const ClientConfig config = backendClientConfig();
    unsetenv("HTTP_PROXY");
    unsetenv("NO_PROXY");
    EXPECT_EQ(config.transport, Transport::beast);
    EXPECT_EQ(config.totalTimeout, 0ms) << "the caller's request bounds the exchange";
    EXPECT_EQ(config.connectTimeout, 30s);
    EXPECT_TRUE(config.verifyTls);
    EXPECT_TRUE(config.tcpKeepAlive);
    EXPECT_EQ(config.keepAliveIdle, 30s);
    EXPECT_EQ(config.keepAliveInterval, 30s);
    EXPECT_TRUE(config.proxyFromEnvironment);
    EXPECT_EQ(config.environmentProxies.httpProxy, "http://proxy.example:3128") << "read when the preset is made";
    EXPECT_EQ(config.environmentProxies.noProxy, "prom.example");
    EXPECT_EQ(config.maxRedirectReplies, 10);
    EXPECT_TRUE(config.headersDroppedOnCrossOriginRedirect.empty()) << "the backend gets every header it was sent";
    EXPECT_EQ(config.userAgent, "quellar");
}

TEST(ClientPresets, BothTrustTheAuthoritiesNamedInTheEnvironment) {
    struct Case {
        const char* name;
        ClientConfig (*preset)();
    };
    const Case cases[] = {{"validation", validationClientConfig}, {"backend", backendClientConfig}};
    for (const auto& c : cases) {
        setenv("SSL_CERT_FILE", "/etc/quellar/ca.pem", 1);
        setenv("SSL_CERT_DIR", "/etc/quellar/ca.d", 1);
        const ClientConfig named = c.preset();
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        EXPECT_EQ(named.caFile, "/etc/quellar/ca.pem") << c.name;
        EXPECT_EQ(named.caDir, "/etc/quellar/ca.d") << c.name;

        const ClientConfig system = c.preset();
        EXPECT_EQ(system.caFile, "") << c.name << ": the system's authorities";
        EXPECT_EQ(system.caDir, "") << c.name;
    }
}

}  // namespace
}  // namespace quellar
