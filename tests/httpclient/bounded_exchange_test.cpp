// What a client with an overall time limit (as the validation client is)
// does at each stage the limit can catch an exchange in, and how the limit
// meets the caller's cancellation and the body options of the request.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>

#include "platform/httpclient/http_client.h"
#include "tests/httpclient/run_exchange.h"
#include "tests/httpclient/stand_in_suite.h"
#include "tests/httpclient/test_client_configs.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using platform::async::Cancellation;
using ::platform::httpclient::test_support::boundedClientConfig;
using ::platform::httpclient::test_support::runExchange;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A loopback port that completes connections (the kernel does, up to the
// backlog) but never accepts them, so nothing is ever said on them: not a
// TLS handshake, not a reply.
class SilentListener {
public:
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~SilentListener() {
        if (fd_ >= 0) close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class BoundedExchangeTest : public test_support::StandInSuite {
protected:
    static ClientConfig limitedTo(std::chrono::milliseconds limit) {
        ClientConfig config = boundedClientConfig();
        config.totalTimeout = limit;
        return config;
    }

    asio::io_context io_;
};

ClientRequest get(std::string url, long onlyForStatus = 0, bool keepCutShort = false) {
    ClientRequest request{"GET", std::move(url), {}, {}};
    request.readBodyOnlyForStatus = onlyForStatus;
    request.keepBodyCutShort = keepCutShort;
    return request;
}

TEST_F(BoundedExchangeTest, TheLimitCatchesEveryStageOfTheExchange) {
    const SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    const std::string silentPort = std::to_string(silent.port());
    const HttpClient client(limitedTo(300ms));
    struct Case {
        const char* name;
        ClientRequest request;
    };
    const Case cases[] = {
        {"connected, no reply begins", get("http://127.0.0.1:" + silentPort + "/x")},
        {"TLS handshake never answered", get("https://127.0.0.1:" + silentPort + "/x")},
        {"header sent, reply never comes", get(server().urlA("/hang"))},
        {"body never ends", get(server().urlA("/endless?code=200"))},
        {"body never ends, wanted status", get(server().urlA("/endless?code=200"), 200)},
        // the limit is on the exchange, not on each of its requests
        {"every redirect in time, all of them not", get(server().urlA("/redirect/4?ms=100"))},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = runExchange(io_, client, c.request);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(reply.ok()) << c.name;
        EXPECT_THAT(reply.error(), ::testing::StartsWith("Get \"")) << c.name;
        EXPECT_THAT(reply.error(), ::testing::EndsWith("\": Timeout was reached: the exchange took longer than 300 ms"))
            << c.name;
        EXPECT_GE(elapsed, 290ms) << c.name;
        EXPECT_LT(elapsed, 2s) << c.name;
    }
    auto after = runExchange(io_, client, get(server().urlA("/status/200")));
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after->body, "status 200") << "the client goes on after its exchanges ran out of time";
}

TEST_F(BoundedExchangeTest, EachExchangeHasTheWholeLimit) {
    const HttpClient client(limitedTo(400ms));
    for (int i = 0; i < 3; ++i) {
        auto reply = runExchange(io_, client, get(server().urlA("/slow?ms=250&id=" + std::to_string(i))));
        ASSERT_TRUE(reply.ok()) << i << ": " << reply.error();
        EXPECT_EQ(reply->body, "slow " + std::to_string(i));
    }
}

// A body cut short by the limit is kept as one cut short by the peer is;
// a body left unread is decided before the limit comes into it.
TEST_F(BoundedExchangeTest, TheBodyOptionsHoldUnderTheLimit) {
    const HttpClient client(limitedTo(300ms));

    const auto start = std::chrono::steady_clock::now();
    auto unread = runExchange(io_, client, get(server().urlA("/endless?code=404"), 200, true));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "decided on the header";
    ASSERT_TRUE(unread.ok()) << unread.error();
    EXPECT_EQ(unread->status, 404);
    EXPECT_EQ(unread->body, "");
    EXPECT_FALSE(unread->bodyCutShort);

    auto cut = runExchange(io_, client, get(server().urlA("/endless?code=200"), 200, true));
    ASSERT_TRUE(cut.ok()) << cut.error();
    EXPECT_EQ(cut->status, 200);
    EXPECT_TRUE(cut->bodyCutShort);
    EXPECT_FALSE(cut->body.empty()) << "what came before the limit";
    EXPECT_EQ(cut->body.find_first_not_of('x'), std::string::npos);

    auto whole = runExchange(io_, client, get(server().urlA("/status/200"), 200, true));
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole->body, "status 200");
    EXPECT_FALSE(whole->bodyCutShort);
}

// The caller going away is no time limit, and keeps nothing of a body: a
// cancelled exchange fails, whatever the request's options and the limit.
TEST_F(BoundedExchangeTest, ACancellationBeforeTheLimitFailsAsACancellation) {
    const HttpClient client(limitedTo(1500ms));
    for (const char* path : {"/hang", "/endless?code=200"}) {
        Cancellation cancel;
        asio::steady_timer timer(io_, 200ms);
        timer.async_wait([cancel](boost::system::error_code) mutable { cancel.cancel(); });
        const std::string url = server().urlA(path);
        auto reply = runExchange(io_, client, get(url, 200, true), cancel);
        ASSERT_FALSE(reply.ok()) << path;
        EXPECT_EQ(reply.error(), "Get \"" + url + "\": context canceled") << path;
    }
}

// A body longer than the client's bound is never held past it: with the
// request's keepBodyCutShort it comes back cut short and marked, otherwise
// the exchange fails; an announced length over the bound is refused on the
// header, and a body left unread for its status is not measured at all.
TEST_F(BoundedExchangeTest, TheBodyBoundCutsLongerBodiesShort) {
    ClientConfig config = limitedTo(5s);
    config.maxBodyBytes = 1000;
    const HttpClient client(config);
    struct Case {
        const char* name;
        ClientRequest request;
        bool ok;
        long status;
        bool overLimit;
        std::size_t maxBody;
    };
    const Case cases[] = {
        {"chunked, at the bound", get(server().urlA("/chunked?n=1000"), 200, true), true, 200, false, 1000},
        {"chunked, past the bound", get(server().urlA("/chunked?n=1001"), 200, true), true, 200, true, 1000},
        {"past the bound, not kept", get(server().urlA("/chunked?n=5000")), false, 0, false, 0},
        {"announced past the bound", get(server().urlA("/endless?code=200"), 200, true), true, 200, true, 0},
        {"unread for its status", get(server().urlA("/endless?code=404"), 200, true), true, 404, false, 0},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = runExchange(io_, client, c.request);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.name << ": decided without waiting for the rest";
        ASSERT_EQ(reply.ok(), c.ok) << c.name << (reply.ok() ? "" : ": " + reply.error());
        if (!reply.ok()) {
            EXPECT_THAT(reply.error(), HasSubstr("body limit")) << c.name;
            continue;
        }
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(reply->bodyOverLimit, c.overLimit) << c.name;
        EXPECT_EQ(reply->bodyCutShort, c.overLimit) << c.name;
        EXPECT_LE(reply->body.size(), c.maxBody) << c.name;
    }
    auto after = runExchange(io_, client, get(server().urlA("/status/200")));
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(after->body, "status 200");
}

}  // namespace
}  // namespace platform::httpclient
