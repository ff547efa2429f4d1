// A backend connection is reused only at a clean message boundary, and every
// part of a reply that must be held whole is bounded: interim replies read
// past, an upgrade refused, bytes or an end-of-stream that arrive while a
// connection is idle closing it, and chunk-size lines and trailer sections
// beyond the read room failing their exchange.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "platform/httpclient/connection_pool.h"
#include "platform/httpclient/http_client.h"
#include "platform/httpclient/response_reader.h"
#include "tests/httpclient/run_exchange.h"
#include "tests/httpclient/stand_in_suite.h"
#include "tests/httpclient/test_client_configs.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using ::platform::httpclient::test_support::beastClientConfig;
using ::platform::httpclient::test_support::idleFor;
using ::platform::httpclient::test_support::runExchange;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

ClientRequest get(std::string url) { return ClientRequest{"GET", std::move(url), {}, {}}; }

// The stand-in's side of the connection an /echo reply came on.
std::string portOf(const std::string& echo) {
    const auto at = echo.find("client_port ");
    return at == std::string::npos ? "" : echo.substr(at, echo.find('\n', at) - at);
}

class MessageBoundaryTest : public test_support::StandInSuite {
protected:
    // An /echo exchange on `client`; its connection's port at the stand-in.
    std::string echoPort(const HttpClient& client) {
        auto reply = runExchange(io_, client, get(server().urlA("/echo")));
        EXPECT_TRUE(reply.ok()) << reply.error();
        if (!reply.ok()) return "";
        EXPECT_THAT(reply->body, StartsWith("method GET\ntarget /echo\n")) << "another reply's bytes";
        return portOf(reply->body);
    }

    // Connections the stand-in has accepted on port A, asked on port B.
    int acceptedOnA() {
        const HttpClient observer(beastClientConfig());
        auto reply = runExchange(io_, observer, get(server().urlB("/accepted?of=" + std::to_string(server().portA()))));
        return reply.ok() ? std::stoi(reply->body) : -1;
    }

    // Whether the client of /half-close or /hang-watch `id` has closed its
    // connection, asked within `wait` on a client of its own.
    std::string closedState(const std::string& id, std::chrono::milliseconds wait) {
        const HttpClient observer(beastClientConfig());
        std::string state;
        for (auto waited = 0ms; waited <= wait && state != "closed"; waited += 50ms) {
            idleFor(io_, 50ms);
            auto seen = runExchange(io_, observer, get(server().urlB("/closed?id=" + id)));
            if (!seen.ok()) return seen.error();
            state = seen->body;
        }
        return state;
    }

    asio::io_context io_;
};

TEST_F(MessageBoundaryTest, InterimRepliesAreReadPastToTheFinalReply) {
    for (const char* codes : {"100", "102", "103", "100,102,103,199"}) {
        const HttpClient client(beastClientConfig());
        const std::string before = echoPort(client);
        auto reply = runExchange(io_, client, get(server().urlA(std::string("/interim?body=final&codes=") + codes)));
        ASSERT_TRUE(reply.ok()) << codes << ": " << reply.error();
        EXPECT_EQ(reply->status, 200) << codes;
        EXPECT_EQ(reply->body, "final") << codes;
        // The final reply was read whole, so the connection is kept and the
        // next exchange on it gets its own answer.
        EXPECT_EQ(echoPort(client), before) << codes;
    }
}

TEST_F(MessageBoundaryTest, ASwitchingProtocolsReplyFailsAndItsConnectionGoes) {
    const HttpClient client(beastClientConfig());
    const std::string before = echoPort(client);
    auto reply = runExchange(io_, client, get(server().urlA("/switch")));
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error(), HasSubstr("101"));
    const std::string after = echoPort(client);
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before);
}

TEST_F(MessageBoundaryTest, ChunkLinesAndTrailersAreBoundedByTheReadRoom) {
    struct Case {
        const char* what;
        std::string path;
        bool fits;
    };
    const std::string room = std::to_string(kReadRoomLimit);
    const std::string beyond = std::to_string(4 * kReadRoomLimit);
    const Case cases[] = {
        {"a chunk extension of 8 KiB", "/chunk-line?n=8192", true},
        {"a trailer section of 8 KiB", "/trailer?n=8192", true},
        {"a chunk-size line that never ends", "/chunk-line?end=0&n=" + beyond, false},
        {"a trailer section that never ends", "/trailer?end=0&n=" + beyond, false},
        {"a whole chunk-size line as long as the read room", "/chunk-line?n=" + room, false},
        {"a whole trailer section as long as the read room", "/trailer?n=" + room, false},
    };
    for (const Case& c : cases) {
        const HttpClient client(beastClientConfig());
        const auto started = std::chrono::steady_clock::now();
        auto reply = runExchange(io_, client, get(server().urlA(c.path)));
        if (c.fits) {
            ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error();
            EXPECT_EQ(reply->body, "ok") << c.what;
            EXPECT_FALSE(echoPort(client).empty()) << c.what;
            continue;
        }
        ASSERT_FALSE(reply.ok()) << c.what;
        EXPECT_THAT(reply.error(), HasSubstr("Failure when receiving data from the peer: ")) << c.what;
        // The stand-in holds a never-ending one open for 30 s: only the bound ends it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
    }
}

TEST_F(MessageBoundaryTest, BytesArrivingWhileIdleCloseTheConnection) {
    const char* paths[] = {
        "/stray-after?ms=50",                                 // a second, unsolicited reply
        "/stray-after?ms=50&code=100",                        // ... that looks interim
        "/late-bytes?code=204&ms=50",                         // a body after a 204
        "/late-bytes?code=304&ms=50",                         // ... after a 304
        "/late-bytes?code=200&length=2&body=ab&ms=50",        // more than the Content-Length said
        "/then-close",                                        // an end-of-stream
    };
    for (const char* path : paths) {
        const HttpClient client(beastClientConfig());
        const int before = acceptedOnA();
        auto first = runExchange(io_, client, get(server().urlA(path)));
        ASSERT_TRUE(first.ok()) << path << ": " << first.error();
        idleFor(io_, 300ms);  // the late bytes arrive while the connection is idle
        EXPECT_FALSE(echoPort(client).empty()) << path;
        EXPECT_EQ(acceptedOnA() - before, 2) << path << ": the connection that received late bytes was reused";
    }
}

TEST_F(MessageBoundaryTest, ABackendEndingItsSideWhileIdleIsClosedByTheSweep) {
    ClientConfig config = beastClientConfig();
    config.idleSweepInterval = 200ms;
    const HttpClient client(config);
    auto reply = runExchange(io_, client, get(server().urlA("/half-close?id=idle-half")));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->body, "half");
    // Nothing more is asked on `client`: only the sweep can notice.
    EXPECT_EQ(closedState("idle-half", 2000ms), "closed");
}

}  // namespace
}  // namespace platform::httpclient
