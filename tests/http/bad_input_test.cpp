#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "raw_client.h"
#include "test_server.h"

namespace platform::http {
namespace {

using testing::RawClient;
using testing::TestServer;
using testing::testOptions;
using testing::get;

// Counts the requests that arrived whole: a body that cannot be read ends
// the request, as it does for the query handlers.
Handler counting(std::atomic<int>& calls) {
    return [&calls](Request& r, RequestBody& body, ResponseWriter& w) -> boost::asio::awaitable<void> {
        if (!co_await body.read(r)) co_return;
        ++calls;
        w.write("ok " + r.path);
        co_return;
    };
}

void expectServing(std::uint16_t port) {
    RawClient client(port);
    ASSERT_TRUE(client.send(get("/healthy")));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "ok /healthy");
}

using namespace std::string_literals;

TEST(BadInput, EachGetsAnErrorOrAClosedConnectionAndServingGoesOn) {
    std::atomic<int> calls{0};
    TestServer server(counting(calls));
    const std::string bigHeader = "X-Big: " + std::string(1100 * 1024, 'a') + "\r\n";
    static_assert(1100 * 1024 > testing::kTestMaxHeaderBytes, "the oversized rows must pass the header limit");
    struct Case {
        const char* name;
        std::string bytes;
        unsigned status;  // 0: the connection is closed without a reply
    };
    const Case cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"missing version", "GET /\r\nHost: x\r\n\r\n", 400},
        {"unknown version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400},
        {"space in method", "G T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"relative target", "GET api HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"bad percent escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"asterisk for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
        {"NUL in request line", "GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n"s, 400},
        {"NUL in header value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, 400},
        {"NUL in header name", "GET / HTTP/1.1\r\nHost: x\r\nX\0A: b\r\n\r\n"s, 400},
        {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
        {"two content lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"oversized header", "GET / HTTP/1.1\r\nHost: x\r\n" + bigHeader + "\r\n", 431},
        {"oversized request line", "GET /" + std::string(1100 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
        {"truncated header then close", "GET / HTTP/1.1\r\nHost: x\r\nX-A:", 0},
        {"truncated body then close", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", 0},
        {"truncated chunked body then close", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 0},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.connected()) << c.name;
        client.send(c.bytes);  // the server may close before taking it all
        client.shutdownWrite();
        if (c.status != 0) {
            auto reply = client.readReply();
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->status, c.status) << c.name;
            EXPECT_EQ(reply->header("Connection"), "close") << c.name;
        }
        EXPECT_TRUE(client.waitForClose()) << c.name;
        expectServing(server.port());
    }
    // Only the health checks reached the handler.
    EXPECT_EQ(calls.load(), static_cast<int>(std::size(cases)));
}

// A header whose framing two readers could take differently gets one 400 and
// the end of the connection: nothing sent after it is read as a request,
// here a whole second request of someone else's making sent as its "body".
TEST(BadInput, AmbiguousFramingGetsOne400AndNothingAfterItIsARequest) {
    std::atomic<int> calls{0};
    TestServer server(counting(calls));
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\nX-Auth-Token: other-tenant\r\n\r\n";
    const std::string chunkedSmuggled =
        "0\r\n\r\n" + smuggled;  // read as the end of a chunked body by a reader that takes it as chunked
    struct Case {
        const char* name;
        std::string framing;  // header lines of the first request
        std::string body;
    };
    const Case cases[] = {
        {"xchunked", "Transfer-Encoding: xchunked\r\n", smuggled},
        {"gzip", "Transfer-Encoding: gzip\r\n", smuggled},
        {"identity", "Transfer-Encoding: identity\r\n", smuggled},
        {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n", chunkedSmuggled},
        {"chunked then gzip in a second field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
         chunkedSmuggled},
        {"chunked;x=1, identity", "Transfer-Encoding: chunked;x=1, identity\r\n", chunkedSmuggled},
        {"empty Transfer-Encoding", "Transfer-Encoding: \r\n", smuggled},
        {"only commas", "Transfer-Encoding: , ,\r\n", smuggled},
        {"two Host fields", "Host: y\r\n", smuggled},
        {"two Host fields, second empty", "Host:\r\n", smuggled},
        {"two Host fields with a body", "Host: y\r\nContent-Length: 5\r\n", "hello" + smuggled},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.send("POST /first HTTP/1.1\r\nHost: x\r\nX-Auth-Token: first-tenant\r\n" + c.framing + "\r\n" + c.body);
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, 400u) << c.name;
        EXPECT_EQ(reply->header("Connection"), "close") << c.name;
        // Nothing more: no second reply before the end of the connection.
        EXPECT_FALSE(client.readReply()) << c.name;
        EXPECT_EQ(calls.load(), 0) << c.name;
    }
    // The codings that do frame a body: chunked last, in one field or over two.
    struct Sound {
        const char* name;
        std::string framing;
    };
    const Sound sound[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n"},
        {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n"},
        {"CHUNKED", "Transfer-Encoding: CHUNKED\r\n"},
        {"gzip then chunked in a second field", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
    };
    for (const auto& c : sound) {
        RawClient client(server.port());
        auto reply = client.exchange("POST /sound HTTP/1.1\r\nHost: x\r\n" + c.framing + "\r\n5\r\nhello\r\n0\r\n\r\n");
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, 200u) << c.name;
        EXPECT_EQ(reply->body, "ok /sound") << c.name;
    }
    EXPECT_EQ(calls.load(), static_cast<int>(std::size(sound)));
}

TEST(BadInput, SilentCallerDoesNotHoldUpOthers) {
    std::atomic<int> calls{0};
    TestServer server(counting(calls), testOptions(1));
    RawClient silent(server.port());
    RawClient halfRequest(server.port());
    ASSERT_TRUE(halfRequest.send("GET /half HTTP/1.1\r\nHo"));
    for (int i = 0; i < 3; ++i) expectServing(server.port());
    // The half request is still waiting for its end, and is then answered.
    ASSERT_TRUE(halfRequest.send("st: x\r\n\r\n"));
    auto reply = halfRequest.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok /half");
}

TEST(BadInput, ThousandsOfIdleConnections) {
    constexpr int kConnections = 2000;
    testing::raiseFdLimit(2 * kConnections + 200);
    std::atomic<int> calls{0};
    TestServer server(counting(calls));
    std::vector<RawClient> clients;
    clients.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back(server.port());
        ASSERT_TRUE(clients.back().connected()) << i;
        // Every other connection has been used once and is now idle in keep-alive.
        if (i % 2 == 0) {
            ASSERT_TRUE(clients.back().send(get("/once")));
        }
    }
    for (int i = 0; i < kConnections; i += 2) {
        auto reply = clients[i].readReply();
        ASSERT_TRUE(reply) << i;
    }
    expectServing(server.port());
    // Idle connections are still usable afterwards.
    ASSERT_TRUE(clients[1].send(get("/late")));
    auto reply = clients[1].readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok /late");
}

}  // namespace
}  // namespace platform::http
