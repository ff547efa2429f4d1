// The program's choices for its two outbound clients. What each setting does
// is tested with platform/httpclient; here, that the program asks for it.

#include "cmd/quellar/client_presets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quellar {
namespace {

using namespace std::chrono_literals;
using platform::httpclient::ClientConfig;

// Sets (or, with nullptr, removes) an environment variable for one scope and
// puts back what was there, so that the machine's own settings neither leak
// into these tests nor get lost for the tests after them.
class ScopedEnv {
public:
    // The name is kept as a pointer, not copied, so it must outlive the object; the string
    // literals used below do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before anything is changed, since setenv may invalidate the
        // pointer getenv returned. A variable that was set but empty is remembered as an empty
        // string, unlike one that was absent.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Objects in one scope are destroyed in reverse order, so even two guards for the same name
    // would end with the original value.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly after someone else had changed it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    // Empty when the variable did not exist, which tells the destructor to remove it rather than
    // set it to "".
    std::optional<std::string> old_;
};

// This client carries the caller's credentials, so its settings work together: no proxy sees them,
// and redirects may not leave the origin.
TEST(ClientPresets, ValidationIsBoundedDirectAndKeepsCredentialsWithTheirOrigin) {
    const ClientConfig config = validationClientConfig();
    EXPECT_EQ(config.totalTimeout, 10s);
    EXPECT_TRUE(config.verifyTls);
    EXPECT_FALSE(config.proxyFromEnvironment) << "Keystone and the session backend are always reached directly";
    EXPECT_EQ(config.maxRedirectReplies, 10);
    // The comparison covers the whole list in order, so adding, dropping or reordering a header
    // fails here.
    EXPECT_EQ(config.headersDroppedOnCrossOriginRedirect,
              (std::vector<std::string>{"X-Auth-Token", "X-Subject-Token", "Cookie"}));
    EXPECT_TRUE(config.redirectsStayOnOrigin) << "an identity comes only from the origin shown the credential";
    EXPECT_EQ(config.userAgent, "quellar");
    EXPECT_EQ(config.maxBodyBytes, 1024u * 1024) << "an identity reply is read up to 1 MiB";
}

TEST(ClientPresets, BackendIsUnboundedKeptAliveAndProxiedFromTheEnvironment) {
    // The variables exist just while the preset is made. By the time the fields are checked they
    // have been restored, so the config must hold its own copies.
    const ClientConfig config = [] {
        const ScopedEnv proxy("HTTP_PROXY", "http://proxy.example:3128");
        const ScopedEnv noProxy("NO_PROXY", "prom.example");
        return backendClientConfig();
    }();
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
    EXPECT_FALSE(config.redirectsStayOnOrigin) << "Prometheus is sent no credential: its redirects are followed";
    EXPECT_EQ(config.userAgent, "quellar");
    // Zero sets no limit of its own, as with totalTimeout above.
    EXPECT_EQ(config.maxBodyBytes, 0u) << "answers are bounded by the answer budget instead";
}

TEST(ClientPresets, BothTrustTheAuthoritiesNamedInTheEnvironment) {
    struct Case {
        const char* name;
        ClientConfig (*preset)();
    };
    // Function pointers let both presets run through the same checks, with the name telling them
    // apart in a failure.
    const Case cases[] = {{"validation", validationClientConfig}, {"backend", backendClientConfig}};
    for (const auto& c : cases) {
        const ClientConfig named = [&c] {
            const ScopedEnv file("SSL_CERT_FILE", "/etc/quellar/ca.pem");
            const ScopedEnv dir("SSL_CERT_DIR", "/etc/quellar/ca.d");
            return c.preset();
        }();
        EXPECT_EQ(named.caFile, "/etc/quellar/ca.pem") << c.name;
        EXPECT_EQ(named.caDir, "/etc/quellar/ca.d") << c.name;

        // Both variables are removed, not emptied, so that a certificate path set on the machine
        // running the test cannot appear in the result.
        const ClientConfig system = [&c] {
            const ScopedEnv file("SSL_CERT_FILE", nullptr);
            const ScopedEnv dir("SSL_CERT_DIR", nullptr);
            return c.preset();
        }();
        EXPECT_EQ(system.caFile, "") << c.name << ": the system's authorities";
        EXPECT_EQ(system.caDir, "") << c.name;
    }
}

}  // namespace
}  // namespace quellar
