/*
 * Tests URL parsing at two levels. parseUrl splits a text into its parts, and parseBaseUrl yields
 * a base whose join appends a request path and writes out a complete URL. The tables fix how paths
 * are cleaned on the way, which parts are dropped, and the exact message for each rejected text. A
 * result is read only after ok() has been asserted.
 */
#include "platform/url/base_url.h"

#include <gtest/gtest.h>

#include "platform/url/url.h"

namespace platform::url {
namespace {

struct JoinCase {
    std::string_view address;  // what follows "http://"
    std::string_view path;
    std::string_view want;
};

TEST(BaseUrl, JoinsRequestPathsBelowTheBase) {
    // The base path and the request path are cleaned as one: /p with /../../api/v1/query climbs to
    // the root and no further, leaving /api/v1/query. Escapes are decoded and written anew, so %20
    // comes back as %20 but %2F turns into a plain slash. Query, fragment and the colon of an
    // empty port do not reach the joined URL.
    const JoinCase cases[] = {
        {"127.0.0.1:9090", "/api/v1/query", "http://127.0.0.1:9090/api/v1/query"},
        {"localhost:9090/", "/api/v1/query_range", "http://localhost:9090/api/v1/query_range"},
        {"prom:9090/prom/", "/api/v1/query", "http://prom:9090/prom/api/v1/query"},
        {"prom:9090/prom///", "/api/v1/query", "http://prom:9090/prom/api/v1/query"},
        {"127.0.0.1:9090//x/../y/", "/api/v1/query", "http://127.0.0.1:9090/y/api/v1/query"},
        {"h/a/./b/../c", "/api/v1/query", "http://h/a/c/api/v1/query"},
        {"h/p", "/../../api/v1/query", "http://h/api/v1/query"},
        {"h/p", "", "http://h/p"},
        {"h", "", "http://h"},
        {"[::1]:9090/prom", "/api/v1/query", "http://[::1]:9090/prom/api/v1/query"},
        {"user:pw@h:1/p", "/q", "http://user:pw@h:1/p/q"},
        {"h/with%20blank", "/q", "http://h/with%20blank/q"},
        {"h/a%2Fb", "/q", "http://h/a/b/q"},
        {"h:9090/p?x=1#frag", "/api/v1/query", "http://h:9090/p/api/v1/query"},
        {"h:", "/q", "http://h/q"},
        {"", "/api/v1/query", "http:///api/v1/query"},
    };
    for (const auto& c : cases) {
        // The view is copied into a std::string because a string literal and a string_view have no
        // common operator+.
        auto base = parseBaseUrl("http://" + std::string(c.address));
        ASSERT_TRUE(base.ok()) << c.address << ": " << base.error();
        EXPECT_EQ(base->join(c.path), c.want) << c.address << " + " << c.path;
    }
}

TEST(BaseUrl, KeepsItsParts) {
    // The scheme is lowered to http while the host keeps its capital P, and the trailing slash of
    // the path is gone.
    auto base = parseBaseUrl("HTTP://Prom.example:9090/prom/");
    ASSERT_TRUE(base.ok()) << base.error();
    EXPECT_EQ(base->scheme(), "http");
    EXPECT_EQ(base->host(), "Prom.example");
    EXPECT_EQ(base->port(), "9090");
    EXPECT_EQ(base->path(), "/prom");

    // An empty host is accepted, and its path stays empty rather than becoming a slash.
    auto empty = parseBaseUrl("http://");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->host(), "");
    EXPECT_EQ(empty->path(), "");
}

TEST(BaseUrl, RejectsWhatAStrictParserRejects) {
    struct Case {
        std::string_view text, want;
    };
    // Each message starts with the whole input in quoted form, so a tab shows as \t. A port may
    // hold digits only, which rules out -1 as well as 9x. In a plain host even the well-formed
    // escape %41 is refused, whereas a path fails only on malformed ones such as %4g.
    const Case cases[] = {
        {"http://a b:9090", R"(parse "http://a b:9090": invalid character " " in host name)"},
        {"http://host:9x", R"(parse "http://host:9x": invalid port ":9x" after host)"},
        {"http://h:-1/p", R"(parse "http://h:-1/p": invalid port ":-1" after host)"},
        {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
        {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
        {"http://ho{st", R"(parse "http://ho{st": invalid character "{" in host name)"},
        {"http://h%zz", R"(parse "http://h%zz": invalid URL escape "%zz")"},
        {"http://h%41", R"(parse "http://h%41": invalid URL escape "%41")"},
        {"http://h/p%", R"(parse "http://h/p%": invalid URL escape "%")"},
        {"http://h/p%4g/x", R"(parse "http://h/p%4g/x": invalid URL escape "%4g")"},
        {"http://h\t:1", R"(parse "http://h\t:1": net/url: invalid control character in URL)"},
        {"http://us{er@h", R"(parse "http://us{er@h": net/url: invalid userinfo)"},
        {"http://h#%zz", R"(parse "http://h#%zz": invalid URL escape "%zz")"},
        {"http://a\"b@h\x01", R"(parse "http://a\"b@h\x01": net/url: invalid control character in URL)"},
    };
    for (const auto& c : cases) {
        auto base = parseBaseUrl(c.text);
        ASSERT_FALSE(base.ok()) << c.text;
        EXPECT_EQ(base.error(), c.want);
    }
}

TEST(ParseUrl, SplitsTheParts) {
    // Path and fragment come out decoded, so %20 is a blank and %21 an exclamation mark. Userinfo,
    // host and query keep their escapes, and the host keeps its brackets, which separate the
    // colons of the address from the one before the port.
    auto url = parseUrl("https://u%40x:p@[fe80::1%25eth0]:8443/a%20b/c?x=1&y#top%21");
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->scheme, "https");
    EXPECT_TRUE(url->hasUserinfo);
    EXPECT_EQ(url->userinfo, "u%40x:p");
    EXPECT_EQ(url->host, "[fe80::1%25eth0]");
    EXPECT_EQ(url->port, "8443");
    EXPECT_EQ(url->path, "/a b/c");
    EXPECT_EQ(url->rawQuery, "x=1&y");
    EXPECT_EQ(url->fragment, "top!");

    // The third slash already starts the path, which leaves nothing between the slashes for a
    // host.
    auto noAuthority = parseUrl("http:///api/v1/query");
    ASSERT_TRUE(noAuthority.ok()) << noAuthority.error();
    EXPECT_EQ(noAuthority->host, "");
    EXPECT_EQ(noAuthority->path, "/api/v1/query");
}

}  // namespace
}  // namespace platform::url
