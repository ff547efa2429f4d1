// The bytes each hop of an exchange writes, for a request given as an origin
// parsed once and a target taken as it is, and for one given as a URL: the
// same bytes, directly, after a redirect and through a proxy. A peer on this
// test's own io_context records every request it reads.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/httpclient/http_client.h"
#include "platform/httpclient/request_origin.h"
#include "tests/httpclient/run_exchange.h"
#include "tests/httpclient/test_client_configs.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::beastClientConfig;
using test_support::runExchange;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Reads requests (header, and a body of its Content-Length) and answers the
// n-th with replies[n], or an empty 200 past them; every request's bytes
// are kept.
class RecordingPeer {
public:
    RecordingPeer(asio::io_context& io, std::vector<std::string> replies)
        : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), replies_(std::move(replies)) {
        asio::co_spawn(io, accept(), asio::detached);
    }
    int port() const { return acceptor_.local_endpoint().port(); }
    const std::vector<std::string>& requests() const { return requests_; }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
            if (ec) co_return;
            asio::co_spawn(acceptor_.get_executor(), serve(std::make_shared<tcp::socket>(std::move(socket))),
                           asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
        std::string input;
        char chunk[4096];
        for (;;) {
            std::size_t end;
            while ((end = input.find("\r\n\r\n")) == std::string::npos || !bodyIn(input, end)) {
                auto [ec, n] = co_await socket->async_read_some(asio::buffer(chunk), kAwait);
                if (ec) co_return;
                input.append(chunk, n);
            }
            const std::size_t length = end + 4 + contentLength(input.substr(0, end));
            requests_.push_back(input.substr(0, length));
            input.erase(0, length);
            const std::size_t n = requests_.size() - 1;
            const std::string reply = n < replies_.size() ? replies_[n] : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            auto [ec, written] = co_await asio::async_write(*socket, asio::buffer(reply), kAwait);
            if (ec) co_return;
        }
    }

    static std::size_t contentLength(const std::string& head) {
        const auto at = head.find("\r\nContent-Length: ");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
    }
    static bool bodyIn(const std::string& input, std::size_t end) {
        return input.size() >= end + 4 + contentLength(input.substr(0, end));
    }

    tcp::acceptor acceptor_;
    std::vector<std::string> replies_;
    std::vector<std::string> requests_;
};

std::string head(const std::string& line, const std::string& host, const std::string& more = "") {
    return line + " HTTP/1.1\r\nHost: " + host + "\r\n" + more + "User-Agent: httpclient-test\r\nAccept: */*\r\n";
}

struct Case {
    const char* name;
    // "PORT" stands for the peer's port in all of these.
    const char* origin;  // empty: the request is given as `url`
    const char* target;
    const char* url;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
    bool viaProxy;  // the peer is the HTTP proxy for every http URL
    std::vector<std::string> replies;
    std::vector<std::string> want;  // each request the peer reads
};

std::string withPort(std::string text, int port) {
    for (auto at = text.find("PORT"); at != std::string::npos; at = text.find("PORT")) {
        text.replace(at, 4, std::to_string(port));
    }
    return text;
}

TEST(HopBytes, EachHopWritesTheBytesItAlwaysHas) {
    const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: /moved?x=%7B1%7D\r\nContent-Length: 0\r\n\r\n";
    const std::vector<Case> cases = {
        {"origin form", "http://127.0.0.1:PORT", "/api/v1/query?query=up%7B%7D", "", "GET", {}, "", false, {},
         {head("GET /api/v1/query?query=up%7B%7D", "127.0.0.1:PORT") + "\r\n"}},
        {"the same as a URL", "", "", "http://127.0.0.1:PORT/api/v1/query?query=up%7B%7D", "GET", {}, "", false, {},
         {head("GET /api/v1/query?query=up%7B%7D", "127.0.0.1:PORT") + "\r\n"}},
        {"origin form with a body", "http://127.0.0.1:PORT", "/api/v1/query", "", "POST",
         {{"Content-Type", "application/x-www-form-urlencoded"}}, "query=up", false, {},
         {head("POST /api/v1/query", "127.0.0.1:PORT") +
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 8\r\n\r\nquery=up"}},
        {"origin with credentials", "http://u%40x:p@127.0.0.1:PORT", "/x", "", "GET", {}, "", false, {},
         {head("GET /x", "127.0.0.1:PORT", "Authorization: Basic dUB4OnA=\r\n") + "\r\n"}},
        {"origin form, redirected", "http://127.0.0.1:PORT", "/api/v1/query?query=up", "", "GET", {}, "", false,
         {redirect},
         {head("GET /api/v1/query?query=up", "127.0.0.1:PORT") + "\r\n",
          head("GET /moved?x=%7B1%7D", "127.0.0.1:PORT") + "\r\n"}},
        {"URL, redirected", "", "", "http://127.0.0.1:PORT/api/v1/query?query=up", "GET", {}, "", false, {redirect},
         {head("GET /api/v1/query?query=up", "127.0.0.1:PORT") + "\r\n",
          head("GET /moved?x=%7B1%7D", "127.0.0.1:PORT") + "\r\n"}},
        {"origin form through a proxy", "http://prom.invalid:9090", "/api/v1/query?query=up", "", "GET", {}, "", true,
         {},
         {head("GET http://prom.invalid:9090/api/v1/query?query=up", "prom.invalid:9090") +
          "Proxy-Connection: Keep-Alive\r\n\r\n"}},
        {"origin form through a proxy, redirected", "http://prom.invalid:9090", "/a", "", "GET", {}, "", true,
         {redirect},
         {head("GET http://prom.invalid:9090/a", "prom.invalid:9090") + "Proxy-Connection: Keep-Alive\r\n\r\n",
          head("GET http://prom.invalid:9090/moved?x=%7B1%7D", "prom.invalid:9090") +
              "Proxy-Connection: Keep-Alive\r\n\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        RecordingPeer peer(io, c.replies);
        ClientConfig config = beastClientConfig();
        if (c.viaProxy) config.environmentProxies = ProxyEnv{withPort("http://127.0.0.1:PORT", peer.port()), "", "", ""};
        const HttpClient client(config);
        ClientRequest request{c.method, withPort(c.url, peer.port()), c.headers, c.body};
        std::optional<RequestOrigin> origin;
        if (*c.origin != '\0') {
            auto parsed = RequestOrigin::parse(withPort(c.origin, peer.port()));
            ASSERT_TRUE(parsed.ok()) << parsed.error();
            origin = std::move(parsed).value();
            request.origin = &*origin;
            request.target = c.target;
        }
        auto reply = runExchange(io, client, std::move(request));
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply->status, 200);
        std::vector<std::string> want;
        for (const auto& w : c.want) want.push_back(withPort(w, peer.port()));
        EXPECT_EQ(peer.requests(), want);
    }
}

// A target is taken as it is, so one that would break the request line (or
// smuggle a field) fails the exchange before anything is sent.
TEST(HopBytes, ATargetTheRequestLineCannotCarryIsNeverSent) {
    asio::io_context io;
    RecordingPeer peer(io, {});
    const HttpClient client(beastClientConfig());
    auto origin = RequestOrigin::parse("http://127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_TRUE(origin.ok()) << origin.error();
    // Also a long target with the byte at each place a check of many bytes
    // at once could miss: the first and last of a block, and the tail.
    std::vector<std::string> targets = {"", "api", "/a b", "/a\r\nX-Smuggled: 1", "/a#fragment", "/caf\xc3\xa9", "/a\tb"};
    for (std::size_t at : {1u, 15u, 16u, 31u, 32u, 63u, 64u, 70u}) {
        std::string longTarget = "/" + std::string(70, 'a');
        longTarget[at] = at % 2 == 0 ? '\x7f' : ' ';
        targets.push_back(longTarget);
    }
    for (const std::string& target : targets) {
        ClientRequest request{"GET", {}, {}, {}};
        request.origin = &origin.value();
        request.target = target;
        auto reply = runExchange(io, client, std::move(request));
        ASSERT_FALSE(reply.ok()) << target;
        EXPECT_EQ(reply.error(), "Get \"http://127.0.0.1:" + std::to_string(peer.port()) + target +
                                     "\": URL using bad/illegal format or missing URL");
    }
    // The peer has had nothing to read: a request after them all is its first.
    ClientRequest last{"GET", {}, {}, {}};
    last.origin = &origin.value();
    last.target = "/ok";
    ASSERT_TRUE(runExchange(io, client, std::move(last)).ok());
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].substr(0, 17), "GET /ok HTTP/1.1\r");
}

TEST(RequestOrigin, ParsesOnceWhatAnExchangeWouldRefuse) {
    auto origin = RequestOrigin::parse("https://u:p@[::1]:8443/prefix/path?q=1#f");
    ASSERT_TRUE(origin.ok()) << origin.error();
    EXPECT_EQ(origin->text(), "https://u:p@[::1]:8443");
    const HopTarget target = origin->target("/api");
    EXPECT_TRUE(target.tls);
    EXPECT_EQ(target.userinfo, "u:p");
    EXPECT_EQ(target.host, "[::1]");
    EXPECT_EQ(target.port, "8443");
    EXPECT_EQ(target.requestTarget, "/api");
    EXPECT_EQ(RequestOrigin::parse("http://prom")->text(), "http://prom");
    for (const char* bad : {"ftp://prom", "http://", "prom:9090", "http://pr om:1"}) {
        EXPECT_FALSE(RequestOrigin::parse(bad).ok()) << bad;
    }
}

}  // namespace
}  // namespace platform::httpclient
