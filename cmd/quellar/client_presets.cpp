#include "cmd/quellar/client_presets.h"

#include <chrono>
#include <cstdlib>
#include <string>

namespace quellar {
namespace {

using platform::httpclient::ClientConfig;
using platform::httpclient::ProxyEnv;

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

constexpr const char* kUserAgent = "quellar";

}  // namespace

ClientConfig validationClientConfig() {
    ClientConfig config;
    config.totalTimeout = std::chrono::seconds(10);
    config.verifyTls = true;
    config.caFile = env("SSL_CERT_FILE");
    config.caDir = env("SSL_CERT_DIR");
    config.proxyFromEnvironment = false;
    config.maxRedirectReplies = 10;
    config.headersDroppedOnCrossOriginRedirect = {"X-Auth-Token", "X-Subject-Token", "Cookie"};
    // An identity comes only from the service that was shown the
    // credential: a redirect elsewhere (plain http included) could answer
    // for a caller it never saw, so it fails the exchange.
    config.redirectsStayOnOrigin = true;
    config.userAgent = kUserAgent;
    // A token document or a session answer is a few KiB; a longer reply is
    // decided as a body cut short, so that an identity service cannot make
    // a validation hold more than this.
    config.maxBodyBytes = kMaxIdentityReply;
    return config;
}

ClientConfig backendClientConfig() {
    ClientConfig config;
    config.totalTimeout = std::chrono::milliseconds(0);
    // A redirect may lead to https: trusted as the validation client trusts.
    config.verifyTls = true;
    config.caFile = env("SSL_CERT_FILE");
    config.caDir = env("SSL_CERT_DIR");
    config.connectTimeout = std::chrono::seconds(30);
    config.tcpKeepAlive = true;
    config.keepAliveIdle = std::chrono::seconds(30);
    config.keepAliveInterval = std::chrono::seconds(30);
    config.proxyFromEnvironment = true;
    config.environmentProxies = ProxyEnv::fromEnvironment();
    config.maxRedirectReplies = 10;
    config.userAgent = kUserAgent;
    return config;
}

}  // namespace quellar
