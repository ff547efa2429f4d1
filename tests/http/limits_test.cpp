// Receiving a request is bounded: a header and a body must keep arriving,
// a header has a bounded number of fields, the large headers in progress
// share one bound, and a body nobody has started to send holds no budget.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "test_server.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;
using testing::testOptions;
using testing::get;

constexpr auto kLimit = 1000ms;

ServerOptions shortLimits() {
    ServerOptions options = testOptions();
    options.headerTimeout = kLimit;
    options.bodyTimeout = kLimit;
    return options;
}

// Reads the body when the path is /body; says what it got.
Handler reporting(std::atomic<int>& bodiesLost) {
    return [&bodiesLost](Request& r, RequestBody& body, ResponseWriter& w) -> boost::asio::awaitable<void> {
        if (r.path == "/body" && !co_await body.read(r)) {
            ++bodiesLost;
            co_return;
        }
        w.write(r.path + " " + std::to_string(r.body.size()));
    };
}

std::string post(const std::string& path, std::size_t announced, const std::string& sent = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" + sent;
}

// Sends `bytes` in pieces of `piece`, one every `pause`.
void trickle(RawClient& client, const std::string& bytes, std::size_t piece, std::chrono::milliseconds pause) {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        if (!client.send(bytes.substr(at, piece))) return;
        std::this_thread::sleep_for(pause);
    }
}

TEST(Limits, HeadersAndBodiesThatStopArrivingAreDroppedAfterTheirLimit) {
    std::atomic<int> bodiesLost{0};
    TestServer server(reporting(bodiesLost), shortLimits());
    struct Case {
        const char* name;
        std::string first;  // sent at once
        std::string rest;   // then trickled, 4 bytes every 100 ms
        unsigned status;    // 0: the connection just ends
    };
    const std::string header = get("/slow", "X-A: " + std::string(80, 'a') + "\r\n");
    const Case cases[] = {
        {"half a header, then nothing", "GET /half HTTP/1.1\r\nHo", "", 408},
        {"a header that keeps coming but takes longer than the limit in all", "", header, 408},
        {"a body announced and never sent", post("/body", 10), "", 0},
        {"a body that stops half way", post("/body", 10, "hello"), "", 0},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(c.first)) << c.name;
        trickle(client, c.rest, 4, 100ms);
        if (c.status != 0) {
            auto reply = client.readReply();
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->status, c.status) << c.name;
            EXPECT_EQ(reply->header("Connection"), "close") << c.name;
        }
        EXPECT_TRUE(client.waitForClose()) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    }
    EXPECT_EQ(bodiesLost.load(), 2);
}

TEST(Limits, IdleConnectionsWithinTheIdleLimitsAndSlowButSteadyCallersAreNotCutByTheHeaderLimits) {
    std::atomic<int> bodiesLost{0};
    TestServer server(reporting(bodiesLost), shortLimits());
    // Idle before any request and between requests, for several times the
    // header and body limits (and well within the idle limits).
    RawClient fresh(server.port());
    RawClient used(server.port());
    auto first = used.exchange(get("/first"));
    ASSERT_TRUE(first);
    std::this_thread::sleep_for(4 * kLimit);
    for (auto* client : {&fresh, &used}) {
        auto reply = client->exchange(get("/later"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, "/later 0");
    }
    // A body whose every piece comes within the limit, however long it takes in all.
    RawClient steady(server.port());
    const std::string body(20, 'b');
    ASSERT_TRUE(steady.send(post("/body", body.size())));
    trickle(steady, body, 2, kLimit / 5);
    auto reply = steady.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/body 20");
    EXPECT_EQ(bodiesLost.load(), 0);
}

// A connection that sends nothing is closed once the idle limit passes,
// before its first request and between requests; one whose request begins
// within the limit is served, however long the header then takes within
// the header limit.
TEST(Limits, ConnectionsThatSendNothingAreClosedAfterTheIdleLimits) {
    std::atomic<int> bodiesLost{0};
    ServerOptions options = shortLimits();
    options.idleTimeout = 400ms;
    options.keepAliveTimeout = 600ms;
    TestServer server(reporting(bodiesLost), options);

    RawClient silent(server.port());
    RawClient keptAlive(server.port());
    ASSERT_TRUE(keptAlive.exchange(get("/first")));
    // Two requests sent at once: the wait for a third begins with a
    // different read in progress than after a lone request.
    RawClient pipelined(server.port());
    ASSERT_TRUE(pipelined.send(get("/one") + get("/two")));
    ASSERT_TRUE(pipelined.readReply());
    ASSERT_TRUE(pipelined.readReply());
    RawClient late(server.port());
    RawClient slowHeader(server.port());
    std::this_thread::sleep_for(200ms);
    auto lateReply = late.exchange(get("/late"));
    ASSERT_TRUE(lateReply) << "a request within the idle limit is served";
    EXPECT_EQ(lateReply->body, "/late 0");
    // Begun within the limit, whole well after it.
    trickle(slowHeader, get("/slow-header"), 4, 60ms);
    auto slowReply = slowHeader.readReply();
    ASSERT_TRUE(slowReply) << "the header limit, not the idle one, governs a header begun";
    EXPECT_EQ(slowReply->body, "/slow-header 0");

    const auto start = std::chrono::steady_clock::now();
    for (auto* client : {&silent, &keptAlive, &pipelined, &late, &slowHeader}) {
        EXPECT_TRUE(client->waitForClose());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Limits, AHeaderOfTooManyFieldsIsRefusedBeforeItIsWhole) {
    std::atomic<int> bodiesLost{0};
    ServerOptions options = shortLimits();
    options.maxHeaderFields = 20;
    TestServer server(reporting(bodiesLost), options);
    auto fields = [](int n) {
        std::string lines;
        for (int i = 0; i < n; ++i) lines += "F" + std::to_string(i) + ": v\r\n";
        return lines;
    };
    struct Case {
        const char* name;
        std::string bytes;
        unsigned status;
    };
    const Case cases[] = {
        {"as many fields as allowed", get("/a", fields(19)), 200},  // Host is one of them
        {"one field more", get("/a", fields(20)), 431},
        // Refused from its first fields: the rest is never waited for.
        {"120,000 fields, never ended", "GET /a HTTP/1.1\r\nHost: x\r\n" + fields(120000), 431},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        client.send(c.bytes);
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
    }
}

// Large headers in progress share one bound; a header within the room every
// connection has is never refused for it, and the room comes back.
TEST(Limits, LargeHeadersInProgressShareOneBound) {
    std::atomic<int> bodiesLost{0};
    ServerOptions options = shortLimits();
    options.headerTimeout = 10s;
    // A 40 KiB header grows its buffer to between 40 and 80 KiB, which takes
    // between 72 and 192 KiB of room: two fit at least, ten never.
    options.headerRoomBytes = 400 * 1024;
    TestServer server(reporting(bodiesLost), options);
    const std::string large = get("/large", "X-Large: " + std::string(40 * 1024, 'l') + "\r\n");
    const std::string unfinished = large.substr(0, large.size() - 2);

    std::vector<RawClient> holders;
    for (int i = 0; i < 10; ++i) {
        holders.emplace_back(server.port());
        holders.back().send(unfinished);
        std::this_thread::sleep_for(50ms);
    }
    // Those refused are answered at once; the others wait for the end of their header.
    int refused = 0;
    for (auto& holder : holders) {
        holder.shutdownWrite();  // a refused one has its reply; a held one ends without one
    }
    for (auto& holder : holders) {
        auto reply = holder.readReply();
        if (reply) {
            EXPECT_EQ(reply->status, 431u);
            ++refused;
        }
    }
    EXPECT_GE(refused, 1);
    EXPECT_LE(refused, 8);

    // A header within the room of its own connection needs none of the bound.
    RawClient small(server.port());
    auto reply = small.exchange(get("/small", "X-Small: " + std::string(8 * 1024, 's') + "\r\n"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/small 0");

    // The room comes back as they go.
    holders.clear();
    for (int i = 0; i < 2; ++i) {
        RawClient again(server.port());
        reply = again.exchange(large);
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->body, "/large 0") << i;
    }
}

// Callers that announce bodies and send nothing hold no body budget: an
// honest POST beside them is answered at once.
TEST(Limits, AnnouncedBodiesThatDoNotArriveHoldNoBudget) {
    std::atomic<int> bodiesLost{0};
    ServerOptions options = testOptions();
    options.bodyBudgetBytes = 1000;
    TestServer server(reporting(bodiesLost), options);
    std::vector<RawClient> silent;
    for (int i = 0; i < 5; ++i) {
        silent.emplace_back(server.port());
        ASSERT_TRUE(silent.back().send(post("/body", 1000)));
        // And one with "Expect: 100-continue", invited and still sending nothing.
        silent.emplace_back(server.port());
        ASSERT_TRUE(silent.back().send("POST /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                       "Content-Length: 1000\r\n\r\n"));
    }
    std::this_thread::sleep_for(200ms);
    RawClient honest(server.port(), 2);
    auto reply = honest.exchange(post("/body", 100, std::string(100, 'h')));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/body 100");
}

// A reply that did not need the body ends the connection at once rather
// than wait for a body still to come; one already here is drained.
TEST(Limits, ABodyNobodyReadsIsNotWaitedFor) {
    std::atomic<int> bodiesLost{0};
    TestServer server(reporting(bodiesLost));  // the default limits, far beyond this test
    RawClient waiting(server.port());
    const auto start = std::chrono::steady_clock::now();
    auto reply = waiting.exchange(post("/answered", 1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(waiting.waitForClose());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    RawClient here(server.port());
    reply = here.exchange(post("/answered", 5, "hello"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Connection"), std::nullopt);
    reply = here.exchange(get("/next"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "/next 0");
}

}  // namespace
}  // namespace platform::http
