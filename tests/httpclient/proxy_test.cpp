/*
 * Checks which proxy, if any, a URL is sent through. A ProxyEnv carries four strings: the HTTP
 * proxy, the HTTPS proxy, a fallback for both and a list of exempt hosts. The ProxyFor tests build
 * one by hand and compare proxyFor's answer, where an empty string means a direct connection. The
 * last test fills one from the process environment instead, so it sets variables the whole process
 * shares and removes them again.
 */
#include "platform/httpclient/proxy.h"

#include <gtest/gtest.h>

namespace platform::httpclient {
namespace {

TEST(ProxyFor, ChoosesByScheme) {
    const ProxyEnv env{"http://hp:3128", "http://sp:3129", "", ""};
    EXPECT_EQ(proxyFor("http://prom.example:9090/api/v1/query", env), "http://hp:3128");
    EXPECT_EQ(proxyFor("https://keystone.example/v3", env), "http://sp:3129");
    // Scheme and host are matched without regard to case, so this picks the HTTP proxy as the
    // lower-case URL does.
    EXPECT_EQ(proxyFor("HTTP://PROM.example/", env), "http://hp:3128");
    EXPECT_EQ(proxyFor("ftp://files.example/", env), "");
    EXPECT_EQ(proxyFor("http://a b/", env), "") << "a URL that does not parse gets no proxy";
}

TEST(ProxyFor, AllProxyOnlyWhenTheSchemesOwnIsUnset) {
    EXPECT_EQ(proxyFor("http://prom.example/", ProxyEnv{"", "", "socks5://all:1080", ""}), "socks5://all:1080");
    EXPECT_EQ(proxyFor("http://prom.example/", ProxyEnv{"http://hp:1", "", "socks5://all:1080", ""}), "http://hp:1");
    // An https URL does not borrow the HTTP proxy: with its own and the fallback both unset it
    // goes direct.
    EXPECT_EQ(proxyFor("https://prom.example/", ProxyEnv{"http://hp:1", "", "", ""}), "");
}

TEST(ProxyFor, LoopbackAndLocalhostAlwaysDirect) {
    const ProxyEnv env{"http://hp:3128", "http://sp:3129", "http://all:1", ""};
    for (const char* url : {"http://localhost:9090/", "http://LOCALHOST/", "https://localhost/", "http://127.0.0.1:9090/",
                            "http://127.255.3.4/", "http://[::1]:9090/", "http://[::ffff:127.0.0.1]/"}) {
        EXPECT_EQ(proxyFor(url, env), "") << url;
    }
    for (const char* url : {"http://128.0.0.1/", "http://[::2]/", "http://localhost.example/", "http://10.0.0.1/"}) {
        EXPECT_EQ(proxyFor(url, env), "http://hp:3128") << url;
    }
}

TEST(ProxyFor, NoProxyList) {
    struct Case {
        const char* noProxy;
        const char* url;
        bool direct;
    };
    // A bare name matches itself and its subdomains at a dot, so notprom.example stays proxied; a
    // leading "." or "*." matches subdomains only. An entry's port is compared with the URL's
    // effective port, so ":80" matches a plain http URL without one. An address range applies to
    // literal addresses: fd12::1 lies in fd00::/8 because the first eight bits agree, while the
    // name ten.example matches no range.
    const Case cases[] = {
        {"*", "http://anything.example/", true},
        {"prom.example", "http://prom.example:9090/", true},
        {"prom.example", "http://sub.prom.example/", true},
        {"prom.example", "http://notprom.example/", false},
        {".prom.example", "http://prom.example/", false},
        {".prom.example", "http://a.prom.example/", true},
        {"*.prom.example", "http://prom.example/", false},
        {"*.prom.example", "http://a.b.prom.example/", true},
        {"PROM.Example", "http://prom.EXAMPLE/", true},
        {" other.example , prom.example ", "http://prom.example/", true},
        {"prom.example:9090", "http://prom.example:9090/", true},
        {"prom.example:9090", "http://prom.example:9091/", false},
        {"prom.example:80", "http://prom.example/", true},
        {"prom.example:443", "https://prom.example/", true},
        {"10.0.0.0/8", "http://10.1.2.3:9090/", true},
        {"10.0.0.0/8", "http://11.1.2.3/", false},
        {"10.0.0.0/8", "http://ten.example/", false},
        {"fd00::/8", "http://[fd12::1]/", true},
        {"fd00::/8", "http://[fe80::1]/", false},
        {"192.168.1.5", "http://192.168.1.5:9090/", true},
        {"192.168.1.5:9090", "http://192.168.1.5:9091/", false},
        {"[2001:db8::1]:9090", "http://[2001:db8::1]:9090/", true},
        {"2001:db8::1", "http://[2001:db8::1]/", true},
        {"", "http://prom.example/", false},
        {",,", "http://prom.example/", false},
    };
    for (const auto& c : cases) {
        const ProxyEnv env{"http://hp:1", "http://sp:1", "", c.noProxy};
        // Each scheme has its own proxy value, so an answer taken from the wrong scheme fails too.
        EXPECT_EQ(proxyFor(c.url, env), c.direct ? "" : (std::string_view(c.url).starts_with("https") ? "http://sp:1" : "http://hp:1"))
            << "NO_PROXY=" << c.noProxy << " url=" << c.url;
    }
}

TEST(ProxyEnv, UpperCaseWinsAndEmptyCountsAsUnset) {
    setenv("HTTP_PROXY", "http://upper:1", 1);
    setenv("http_proxy", "http://lower:1", 1);
    setenv("HTTPS_PROXY", "", 1);
    setenv("https_proxy", "http://lower-s:1", 1);
    unsetenv("ALL_PROXY");
    unsetenv("all_proxy");
    setenv("no_proxy", "prom.example", 1);
    unsetenv("NO_PROXY");
    const ProxyEnv env = ProxyEnv::fromEnvironment();
    // Removed before the checks, so that later tests in this process do not see them; env must
    // hold its own values by now.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"}) unsetenv(name);
    EXPECT_EQ(env.httpProxy, "http://upper:1");
    EXPECT_EQ(env.httpsProxy, "http://lower-s:1");
    EXPECT_EQ(env.allProxy, "");
    EXPECT_EQ(env.noProxy, "prom.example");
}

}  // namespace
}  // namespace platform::httpclient
