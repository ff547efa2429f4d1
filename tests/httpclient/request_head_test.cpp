/*
 * Pins the exact bytes of a request head and the URL splitting that feeds it. Each layout case
 * splits its URL into a HopTarget, serialises a RequestHead that points at it and compares the
 * whole output, so header order and spacing count. Separate tests cover the CONNECT request that
 * opens a tunnel and the set of URLs the quick splitter leaves to the full parser.
 */
#include "platform/httpclient/request_head.h"

#include <gtest/gtest.h>

#include <ostream>

namespace platform::httpclient {
namespace {

struct Case {
    const char* name;
    const char* method;
    const char* url;
    bool absoluteForm;
    const char* proxyAuthorization;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
    const char* want;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SerialiseRequest : public ::testing::TestWithParam<Case> {};

// The bytes the backend has always received from this client.
TEST_P(SerialiseRequest, WritesTheBytesTheBackendAlwaysReceived) {
    const Case& c = GetParam();
    HopTarget target;
    // The quick splitter refuses some URLs, such as the one with credentials and a bracketed host,
    // and those take the full parse.
    if (!splitPlainUrl(c.url, target)) target = splitCheckedUrl(c.url);
    // The buffer starts non-empty to show that serialising replaces its contents rather than
    // appending.
    std::string out = "left over from the last request";
    serialiseRequest(RequestHead{c.method, &target, c.absoluteForm, c.proxyAuthorization, "quellar", &c.headers, c.body},
                     out);
    EXPECT_EQ(out, c.want);
}

// The cases show what changes between URL and wire: the fragment is dropped, an empty path becomes
// "/", and port 80 is left out of Host. A POST without a body still states a length of 0, while
// GET and DELETE state none. A header with an empty value ends at its colon. Credentials are
// percent-decoded before encoding, so "u%40x:p" is sent as the Base64 of "u@x:p".
INSTANTIATE_TEST_SUITE_P(
    Layouts, SerialiseRequest,
    ::testing::Values(
        Case{"get", "GET", "http://127.0.0.1:9090/prefix/api/v1/query?query=up%7B%7D#frag", false, "", {}, "",
             "GET /prefix/api/v1/query?query=up%7B%7D HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nUser-Agent: quellar\r\n"
             "Accept: */*\r\n\r\n"},
        Case{"post without body", "POST", "http://prom:9090/api/v1/query_range?query=up", false, "", {}, "",
             "POST /api/v1/query_range?query=up HTTP/1.1\r\nHost: prom:9090\r\nUser-Agent: quellar\r\nAccept: */*\r\n"
             "Content-Length: 0\r\n\r\n"},
        Case{"headers and body", "PUT", "http://prom/x", false, "", {{"X-A", "1"}, {"X-Empty", ""}}, "a=1",
             "PUT /x HTTP/1.1\r\nHost: prom\r\nUser-Agent: quellar\r\nAccept: */*\r\nX-A: 1\r\nX-Empty:\r\n"
             "Content-Length: 3\r\n\r\na=1"},
        Case{"empty path and default port", "DELETE", "http://prom:80?x=1", false, "", {}, "",
             "DELETE /?x=1 HTTP/1.1\r\nHost: prom\r\nUser-Agent: quellar\r\nAccept: */*\r\n\r\n"},
        Case{"credentials in the URL", "GET", "http://u%40x:p@[::1]:9090/x", false, "", {}, "",
             "GET /x HTTP/1.1\r\nHost: [::1]:9090\r\nAuthorization: Basic dUB4OnA=\r\nUser-Agent: quellar\r\n"
             "Accept: */*\r\n\r\n"},
        Case{"through an HTTP proxy", "GET", "http://prom.invalid:9090/api?q=1", true, "Basic cHU6cHA=", {}, "",
             "GET http://prom.invalid:9090/api?q=1 HTTP/1.1\r\nHost: prom.invalid:9090\r\n"
             "Proxy-Authorization: Basic cHU6cHA=\r\nUser-Agent: quellar\r\nAccept: */*\r\n"
             "Proxy-Connection: Keep-Alive\r\n\r\n"}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // Test names may hold only letters, digits and underscores, so "post without body" becomes
        // "post_without_body".
        std::string name = info.param.name;
        for (char& ch : name) {
            // The cast matters because isalnum is undefined for a negative char.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST(SerialiseConnect, OpensATunnelAsBefore) {
    std::string out;
    // CONNECT names the port in both places, even 443, unlike the Host line of a plain request on
    // its default port.
    serialiseConnect("prom.invalid", "443", "", "quellar", out);
    EXPECT_EQ(out,
              "CONNECT prom.invalid:443 HTTP/1.1\r\nHost: prom.invalid:443\r\nUser-Agent: quellar\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(SplitPlainUrl, TakesOnlyWhatNeedsNoFullParse) {
    HopTarget target;
    ASSERT_TRUE(splitPlainUrl("http://127.0.0.1:9090/api/v1/query?query=up%7B%7D&x=a+b", target));
    EXPECT_EQ(target.host, "127.0.0.1");
    EXPECT_EQ(target.port, "9090");
    EXPECT_EQ(target.requestTarget, "/api/v1/query?query=up%7B%7D&x=a+b");
    // Each URL has one feature that rules out the quick path, such as an upper-case scheme, a port
    // outside 1 to 65535, a broken escape, a fragment, an empty host or a non-ASCII byte. Only the
    // return value is checked, as target still holds the earlier result.
    for (const char* url : {"HTTP://prom/", "http://u:p@prom/", "http://[::1]/", "http://prom:0/", "http://prom:70000/",
                            "http://prom/a b", "http://prom/%zz", "http://prom/#f", "http:///x", "ftp://prom/",
                            "http://prom/\xc3\xa9"}) {
        EXPECT_FALSE(splitPlainUrl(url, target)) << url;
    }
}

}  // namespace
}  // namespace platform::httpclient
