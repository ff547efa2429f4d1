#include "platform/httpclient/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "platform/httpclient/connection_pool.h"
#include "tests/httpclient/run_exchange.h"
#include "tests/httpclient/stand_in_suite.h"
#include "tests/httpclient/test_client_configs.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using platform::async::Cancellation;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using ::platform::httpclient::test_support::runExchange;
using ::platform::httpclient::test_support::spawnExchange;
using ::platform::httpclient::test_support::StandInServer;
using ::platform::httpclient::test_support::beastClientConfig;
using ::platform::httpclient::test_support::boundedClientConfig;
using ::platform::httpclient::test_support::unusedPort;

class HttpClientTest : public test_support::StandInSuite {
protected:
    asio::io_context io_;
};

ClientRequest get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return ClientRequest{"GET", std::move(url), std::move(headers), {}};
}

TEST_F(HttpClientTest, RelaysStatusAndBodyWhateverTheStatus) {
    const HttpClient client(beastClientConfig());
    for (int status : {200, 201, 400, 404, 500, 503}) {
        auto response = runExchange(io_, client, get(server().urlA("/status/" + std::to_string(status))));
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, "status " + std::to_string(status));
    }
    auto empty = runExchange(io_, client, get(server().urlA("/status/204")));
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_EQ(empty->status, 204);
    EXPECT_EQ(empty->body, "");
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndNothingUnasked) {
    struct Case {
        ClientConfig config;
        ClientRequest request;
        std::vector<std::string> want;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {beastClientConfig(),
         {"POST", server().urlA("/echo?query=up"), {}, {}},
         {"method POST\n", "target /echo?query=up\n", "header content-length: 0\n", "body \n"},
         {"content-type", "accept-encoding", "expect", "cookie"}},
        {beastClientConfig(),
         {"POST", server().urlA("/echo"), {{"Content-Type", "application/x-www-form-urlencoded"}}, "query=up&x=1"},
         {"method POST\n", "header content-type: application/x-www-form-urlencoded\n", "body query=up&x=1\n"},
         {"accept-encoding", "expect"}},
        {boundedClientConfig(),
         {"GET", server().urlA("/echo"), {{"X-Auth-Token", "tok"}, {"X-Subject-Token", "tok"}, {"Cookie", "session="}}, {}},
         {"method GET\n", "header x-auth-token: tok\n", "header x-subject-token: tok\n", "header cookie: session=\n",
          std::string("header user-agent: ") + test_support::kTestUserAgent + "\n"},
         {"accept-encoding", "content-length"}},
        {beastClientConfig(), {"DELETE", server().urlA("/echo"), {}, {}}, {"method DELETE\n"}, {"content-type"}},
    };
    for (const auto& c : cases) {
        const HttpClient client(c.config);
        auto response = runExchange(io_, client, c.request);
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->status, 200);
        for (const auto& text : c.want) EXPECT_THAT(response->body, HasSubstr(text)) << c.request.method;
        for (const auto& text : c.absent) EXPECT_THAT(response->body, Not(HasSubstr("header " + text))) << c.request.method;
    }
}

TEST_F(HttpClientTest, ReturnsEncodedBodiesUndecoded) {
    for (const auto& config : {beastClientConfig(), boundedClientConfig()}) {
        const HttpClient client(config);
        auto response = runExchange(io_, client, get(server().urlA("/gzip")));
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_EQ(response->status, 200);
        ASSERT_GE(response->body.size(), 2u);
        EXPECT_EQ(response->body.substr(0, 2), "\x1f\x8b") << "the gzip bytes as sent";
    }
}

TEST_F(HttpClientTest, ReadsLargeChunkedBodiesWhole) {
    const HttpClient client(beastClientConfig());
    constexpr int kSize = 3 * 1024 * 1024 + 17;
    auto response = runExchange(io_, client, get(server().urlA("/chunked?n=" + std::to_string(kSize))));
    ASSERT_TRUE(response.ok()) << response.error();
    ASSERT_EQ(response->body.size(), static_cast<size_t>(kSize));
    for (int i = 0; i < kSize; i += 4099) {
        ASSERT_EQ(static_cast<unsigned char>(response->body[i]), i % 251) << "at " << i;
    }
}

TEST_F(HttpClientTest, ReusesConnectionsWithinAClientButNotAcrossClients) {
    const HttpClient first(beastClientConfig());
    const HttpClient second(beastClientConfig());
    auto portOf = [](const std::string& body) {
        auto at = body.find("client_port ");
        return body.substr(at, body.find('\n', at) - at);
    };
    auto a = runExchange(io_, first, get(server().urlA("/echo")));
    auto b = runExchange(io_, first, get(server().urlA("/echo")));
    auto c = runExchange(io_, second, get(server().urlA("/echo")));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(portOf(a->body), portOf(b->body)) << "the kept-alive connection is reused";
    EXPECT_NE(portOf(a->body), portOf(c->body)) << "each client keeps its own pool";
}

TEST_F(HttpClientTest, TransportFailuresAndUnusableUrlsAreValues) {
    const HttpClient client(beastClientConfig());
    const std::string refused = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/api/v1/query";
    struct Case {
        std::string url;
        std::string want;
    };
    const Case cases[] = {
        {refused, "Get \"" + refused + "\": Couldn't connect to server"},
        {"http:///api/v1/query", "Get \"http:///api/v1/query\": http: no Host in request URL"},
        {"http://a b:9090/x", R"(invalid character " " in host name)"},
        {"ftp://127.0.0.1/x", R"(unsupported protocol scheme "ftp")"},
        {"", "Get \"\": unsupported protocol scheme \"\""},
        {"http://[::1/x", "missing ']' in host"},
        {"http://256.256.256.256.256:1/", "Get \"http://256.256.256.256.256:1/\": "},
        // failures are logged: an operator's password never shows in them
        {"http://ops:s3cret@127.0.0.1:" + std::to_string(unusedPort()) + "/x", "Get \"http://ops:***@127.0.0.1:"},
    };
    for (const auto& c : cases) {
        auto response = runExchange(io_, client, get(c.url));
        ASSERT_FALSE(response.ok()) << c.url;
        EXPECT_THAT(response.error(), HasSubstr(c.want)) << c.url;
        EXPECT_THAT(response.error(), Not(HasSubstr("s3cret"))) << c.url;
    }
}

TEST_F(HttpClientTest, FollowsRedirectsUpToTheTenthReply) {
    struct Case {
        const char* name;
        ClientConfig config;
        int redirects;
        bool ok;
    };
    const Case cases[] = {
        {"beast 9", beastClientConfig(), 9, true},
        {"beast 10", beastClientConfig(), 10, false},
        {"bounded 9", boundedClientConfig(), 9, true},
        {"bounded 10", boundedClientConfig(), 10, false},
        {"bounded 1", boundedClientConfig(), 1, true},
    };
    for (const auto& c : cases) {
        const HttpClient client(c.config);
        auto response = runExchange(io_, client, get(server().urlA("/redirect/" + std::to_string(c.redirects))));
        if (c.ok) {
            ASSERT_TRUE(response.ok()) << c.name << ": " << response.error();
            EXPECT_EQ(response->status, 200) << c.name;
            EXPECT_THAT(response->body, HasSubstr("target /redirect/0\n")) << c.name;
        } else {
            ASSERT_FALSE(response.ok()) << c.name;
            EXPECT_EQ(response.error(), "Get \"" + server().urlA("/redirect/0") + "\": stopped after 10 redirects")
                << c.name;
        }
    }
}

TEST_F(HttpClientTest, RedirectStatusDecidesTheNextMethodAndBody) {
    const HttpClient client(beastClientConfig());
    struct Case {
        int code;
        std::string method;
        std::string body;
    };
    const Case cases[] = {{301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "POST", "a=1"}, {308, "POST", "a=1"}};
    for (const auto& c : cases) {
        ClientRequest request{"POST", server().urlA("/redirect/1?code=" + std::to_string(c.code)),
                              {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1"};
        auto response = runExchange(io_, client, request);
        ASSERT_TRUE(response.ok()) << response.error();
        EXPECT_THAT(response->body, HasSubstr("method " + c.method + "\n")) << c.code;
        EXPECT_THAT(response->body, HasSubstr("\nbody " + c.body + "\n")) << c.code;
        if (c.method == "GET") {
            EXPECT_THAT(response->body, Not(HasSubstr("content-type"))) << c.code;
        }
    }
}

TEST_F(HttpClientTest, CrossOriginRedirectDropsCredentialHeaders) {
    const std::vector<std::pair<std::string, std::string>> headers{
        {"X-Auth-Token", "secret"}, {"x-subject-token", "secret"}, {"Cookie", "session=s"}, {"X-Other", "kept"}};
    struct Case {
        const char* name;
        ClientConfig config;
        std::string target;
        bool credentialsArrive;
    };
    const Case cases[] = {
        {"credentials listed, other port", boundedClientConfig(), server().urlB("/echo"), false},
        {"credentials listed, other host", boundedClientConfig(),
         "http://localhost:" + std::to_string(server().portA()) + "/echo", false},
        {"credentials listed, same origin", boundedClientConfig(), server().urlA("/echo"), true},
        {"nothing listed keeps all", beastClientConfig(), server().urlB("/echo"), true},
    };
    for (const auto& c : cases) {
        const HttpClient client(c.config);
        auto response = runExchange(io_, client, get(server().urlA("/to?url=" + c.target), headers));
        ASSERT_TRUE(response.ok()) << c.name << ": " << response.error();
        EXPECT_THAT(response->body, HasSubstr("header x-other: kept")) << c.name;
        for (const char* name : {"x-auth-token", "x-subject-token", "cookie"}) {
            if (c.credentialsArrive) {
                EXPECT_THAT(response->body, HasSubstr(std::string("header ") + name + ": ")) << c.name;
            } else {
                EXPECT_THAT(response->body, Not(HasSubstr(std::string("header ") + name + ": "))) << c.name;
            }
        }
    }
}

TEST_F(HttpClientTest, RedirectsThatMustStayOnOriginFailWhenTheyLeaveIt) {
    ClientConfig staying = boundedClientConfig();
    staying.redirectsStayOnOrigin = true;
    const HttpClient client(staying);
    struct Case {
        const char* name;
        std::string first;
        bool followed;
    };
    const Case cases[] = {
        {"same origin, one redirect", server().urlA("/to?url=" + server().urlA("/echo")), true},
        {"same origin, nine redirects", server().urlA("/redirect/9"), true},
        {"other port", server().urlA("/to?url=" + server().urlB("/echo")), false},
        {"other host name", server().urlA("/to?url=http://localhost:" + std::to_string(server().portA()) + "/echo"),
         false},
        {"other scheme", server().urlA("/to?url=https://127.0.0.1:" + std::to_string(server().portA()) + "/echo"),
         false},
    };
    for (const auto& c : cases) {
        auto response = runExchange(io_, client, get(c.first, {{"X-Auth-Token", "secret"}}));
        if (c.followed) {
            ASSERT_TRUE(response.ok()) << c.name << ": " << response.error();
            EXPECT_EQ(response->status, 200) << c.name;
            EXPECT_THAT(response->body, HasSubstr("header x-auth-token: secret")) << c.name;
        } else {
            ASSERT_FALSE(response.ok()) << c.name;
            EXPECT_THAT(response.error(), HasSubstr("refused a redirect to another origin")) << c.name;
        }
    }
    // The ten-redirect rule still holds within the origin.
    auto chain = runExchange(io_, client, get(server().urlA("/redirect/10")));
    ASSERT_FALSE(chain.ok());
    EXPECT_THAT(chain.error(), HasSubstr("stopped after 10 redirects"));
}

TEST_F(HttpClientTest, ConnectTimeoutBoundsATlsHandshakeThatNeverAnswers) {
    // Listening but never accepting: the kernel completes the TCP
    // handshake, and the TLS one never gets an answer.
    asio::ip::tcp::acceptor silent(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ClientConfig config = beastClientConfig();
    config.connectTimeout = 300ms;
    const HttpClient client(config);
    const auto started = std::chrono::steady_clock::now();
    auto reply = runExchange(io_, client, get("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/"));
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error(), HasSubstr("Timeout was reached: establishing the connection took longer than 300 ms"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(HttpClientTest, TotalTimeoutCoversTheWholeExchange) {
    ClientConfig config = boundedClientConfig();
    config.totalTimeout = 400ms;
    const HttpClient client(config);

    auto quick = runExchange(io_, client, get(server().urlA("/slow?ms=20&id=q")));
    ASSERT_TRUE(quick.ok()) << quick.error();
    EXPECT_EQ(quick->body, "slow q");

    auto slow = runExchange(io_, client, get(server().urlA("/slow?ms=3000")));
    ASSERT_FALSE(slow.ok());
    EXPECT_THAT(slow.error(), HasSubstr("Timeout was reached"));

    // Every reply alone is well within the limit; together they are not.
    auto chain = runExchange(io_, client, get(server().urlA("/redirect/5?ms=150")));
    ASSERT_FALSE(chain.ok());
    EXPECT_THAT(chain.error(), HasSubstr("Timeout was reached"));

    const HttpClient unlimited(beastClientConfig());
    auto long_ = runExchange(io_, unlimited, get(server().urlA("/redirect/5?ms=150")));
    EXPECT_TRUE(long_.ok()) << long_.error();
}

TEST_F(HttpClientTest, CancellationFromAnotherThreadAbandonsTheExchange) {
    const HttpClient client(beastClientConfig());
    Cancellation cancel;
    std::thread canceller([cancel]() mutable {
        std::this_thread::sleep_for(200ms);
        cancel.cancel();
    });
    auto response = runExchange(io_, client, get(server().urlA("/hang")), cancel);
    canceller.join();
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), "Get \"" + server().urlA("/hang") + "\": context canceled");

    // The pool is still usable afterwards.
    auto after = runExchange(io_, client, get(server().urlA("/status/200")));
    EXPECT_TRUE(after.ok()) << after.error();
}

TEST_F(HttpClientTest, CancellationOnTheSameThreadAndBeforeTheStart) {
    const HttpClient client(boundedClientConfig());
    Cancellation cancel;
    asio::steady_timer timer(io_, 100ms);
    timer.async_wait([cancel](boost::system::error_code) mutable { cancel.cancel(); });
    auto response = runExchange(io_, client, get(server().urlA("/hang")), cancel);
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.error(), HasSubstr("context canceled"));

    Cancellation already;
    already.cancel();
    auto early = runExchange(io_, client, get(server().urlA("/echo")), already);
    ASSERT_FALSE(early.ok());
    EXPECT_THAT(early.error(), HasSubstr("context canceled"));
}

TEST_F(HttpClientTest, CancellingAfterCompletionChangesNothing) {
    const HttpClient client(beastClientConfig());
    Cancellation cancel;
    auto response = runExchange(io_, client, get(server().urlA("/status/200")), cancel);
    cancel.cancel();
    io_.restart();
    io_.poll();
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
}

TEST_F(HttpClientTest, UsesTheEnvironmentProxyOnlyWhereItShould) {
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(unusedPort());
    ClientConfig viaProxy = beastClientConfig();
    viaProxy.environmentProxies = ProxyEnv{server().urlB(""), "", "", ""};
    ClientConfig deadButLoopback = beastClientConfig();
    deadButLoopback.environmentProxies = ProxyEnv{deadProxy, "", "", ""};
    ClientConfig deadButExempt = beastClientConfig();
    deadButExempt.environmentProxies = ProxyEnv{deadProxy, "", "", "prom.invalid"};

    // The stand-in answers a proxy request by echoing its absolute target.
    auto proxied = runExchange(io_, HttpClient(viaProxy), get("http://prom.invalid:9090/api/v1/query?query=up"));
    ASSERT_TRUE(proxied.ok()) << proxied.error();
    EXPECT_THAT(proxied->body, HasSubstr("target http://prom.invalid:9090/api/v1/query?query=up\n"));

    auto direct = runExchange(io_, HttpClient(deadButLoopback), get(server().urlA("/status/200")));
    EXPECT_TRUE(direct.ok()) << direct.error();

    auto exempt = runExchange(io_, HttpClient(deadButExempt), get("http://prom.invalid:9090/"));
    ASSERT_FALSE(exempt.ok());
    EXPECT_THAT(exempt.error(), Not(HasSubstr("127.0.0.1"))) << "went direct, so the name itself failed";
}

TEST_F(HttpClientTest, ADirectClientIgnoresProxyVariables) {
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(unusedPort());
    // Proxy variables that would apply to any host, loopback included.
    setenv("http_proxy", deadProxy.c_str(), 1);
    setenv("ALL_PROXY", deadProxy.c_str(), 1);
    const HttpClient client(boundedClientConfig());
    auto response = runExchange(io_, client, get(server().urlA("/status/200")));
    unsetenv("http_proxy");
    unsetenv("ALL_PROXY");
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
}

// What a caller that checks a credential asks for: only a 200 reply's body
// is read, and a body that breaks off is kept as far as it came. Without the
// options the same replies stay failures (or are read whole).
TEST_F(HttpClientTest, BodyOptionsDecideOnTheStatusAndKeepWhatWasRead) {
    struct Case {
        std::string name;
        std::string path;
        bool withOptions;
        bool wantOk;
        long status;
        std::string body;
        bool cutShort;
    };
    const Case cases[] = {
        {"non-200 body never ends", "/endless?code=404", true, true, 404, "", false},
        {"non-200 body cut short", "/cut?code=503&length=100&body=partial", true, true, 503, "", false},
        {"non-200 whole body unread", "/status/401", true, true, 401, "", false},
        {"200 read whole", "/status/200", true, true, 200, "status 200", false},
        {"200 cut short", "/cut?code=200&length=100&body=%7B%22a%22%3A1%7D", true, true, 200, "{\"a\":1}", true},
        {"200 cut short, nothing sent", "/cut?code=200&length=10", true, true, 200, "", true},
        {"followed redirect is still read", "/redirect/1", true, true, 200, "method GET\n", false},
        {"200 cut short by a reset", "/cut?code=200&length=100&body=partial&reset=1", true, true, 200, "partial", true},
        {"plain: cut short fails", "/cut?code=200&length=100&body=partial", false, false, 0, "", false},
        {"plain: cut short by a reset fails", "/cut?code=200&length=100&body=partial&reset=1", false, false, 0, "", false},
        {"plain: non-200 cut short fails", "/cut?code=503&length=100&body=partial", false, false, 0, "", false},
        {"plain: non-200 body read", "/status/404", false, true, 404, "status 404", false},
    };
    ClientConfig config = boundedClientConfig();
    config.totalTimeout = 5s;
    const HttpClient client(config);
    for (const auto& c : cases) {
        ClientRequest request = get(server().urlA(c.path));
        if (c.withOptions) {
            request.readBodyOnlyForStatus = 200;
            request.keepBodyCutShort = true;
        }
        const auto start = std::chrono::steady_clock::now();
        auto response = runExchange(io_, client, std::move(request));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name << ": answered at once";
        ASSERT_EQ(response.ok(), c.wantOk) << c.name << ": " << (response.ok() ? "" : response.error());
        if (!c.wantOk) {
            EXPECT_THAT(response.error(), HasSubstr("Get \"" + server().urlA(c.path) + "\": ")) << c.name;
            continue;
        }
        EXPECT_EQ(response->status, c.status) << c.name;
        if (c.path.starts_with("/redirect")) {
            EXPECT_THAT(response->body, HasSubstr(c.body)) << c.name;
        } else {
            EXPECT_EQ(response->body, c.body) << c.name;
        }
        EXPECT_EQ(response->bodyCutShort, c.cutShort) << c.name;
    }
}

TEST_F(HttpClientTest, AConnectionWhoseBodyWasNotReadIsNotReused) {
    const HttpClient client(boundedClientConfig());
    auto portOf = [](const std::string& body) {
        auto at = body.find("client_port ");
        return body.substr(at, body.find('\n', at) - at);
    };
    auto first = runExchange(io_, client, get(server().urlA("/echo")));
    ClientRequest skipping = get(server().urlA("/status/404"));
    skipping.readBodyOnlyForStatus = 200;
    auto skipped = runExchange(io_, client, std::move(skipping));
    auto second = runExchange(io_, client, get(server().urlA("/echo")));
    auto third = runExchange(io_, client, get(server().urlA("/echo")));
    ASSERT_TRUE(first.ok() && skipped.ok() && second.ok() && third.ok());
    EXPECT_EQ(skipped->status, 404);
    EXPECT_NE(portOf(first->body), portOf(second->body)) << "the connection left with an unread body was closed";
    EXPECT_EQ(portOf(second->body), portOf(third->body)) << "a fully read one is still reused";
}

TEST_F(HttpClientTest, DestroyingTheContextWithATransferRunningIsClean) {
    // The bounded client also has its time limit's timer waiting.
    for (const auto& config : {beastClientConfig(), boundedClientConfig()}) {
        const HttpClient client(config);
        std::optional<platform::Result<ClientResponse>> out;
        {
            asio::io_context io;
            spawnExchange(io, client, get(server().urlA("/hang")), out);
            io.run_for(150ms);
        }
        EXPECT_FALSE(out.has_value()) << "the waiter is destroyed, never resumed";
    }
}

}  // namespace
}  // namespace platform::httpclient
