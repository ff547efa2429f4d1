// What the exchange adds to the client's contract: its pool (counted
// at the stand-in), a backend that closes idle connections, replies that end
// their connection, cancellation closing the connection, https behind a
// redirect and through a CONNECT proxy.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "platform/httpclient/connection_pool.h"
#include "platform/httpclient/http_client.h"
#include "tests/httpclient/run_exchange.h"
#include "tests/httpclient/stand_in_suite.h"
#include "tests/httpclient/test_client_configs.h"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using platform::async::Cancellation;
using ::platform::httpclient::test_support::idleFor;
using ::platform::httpclient::test_support::runExchange;
using ::platform::httpclient::test_support::StandInServer;
using ::platform::httpclient::test_support::beastClientConfig;
using ::platform::httpclient::test_support::boundedClientConfig;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

ClientRequest get(std::string url) { return ClientRequest{"GET", std::move(url), {}, {}}; }

class ExchangeTest : public test_support::StandInSuite {
protected:
    // Connections the stand-in has accepted on port A, asked on port B
    // by a client of its own, so that asking opens nothing on A.
    int acceptedOnA() {
        static const HttpClient observer(boundedClientConfig());
        auto reply = runExchange(io_, observer, get(server().urlB("/accepted?of=" + std::to_string(server().portA()))));
        return reply.ok() ? std::stoi(reply->body) : -1;
    }

    asio::io_context io_;
};

TEST_F(ExchangeTest, SequentialExchangesShareOneConnection) {
    const HttpClient client(beastClientConfig());
    const int before = acceptedOnA();
    for (int i = 0; i < 5; ++i) {
        auto reply = runExchange(io_, client, get(server().urlA("/status/200")));
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply->body, "status 200");
    }
    EXPECT_EQ(acceptedOnA() - before, 1);
}

TEST_F(ExchangeTest, AConnectionTheBackendClosedWhileIdleIsReplacedOnce) {
    const HttpClient client(beastClientConfig());
    const int before = acceptedOnA();
    auto first = runExchange(io_, client, get(server().urlA("/then-close")));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first->body, "closing");
    std::this_thread::sleep_for(100ms);  // the backend's close arrives while the connection is pooled

    auto second = runExchange(io_, client, get(server().urlA("/echo")));
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_THAT(second->body, HasSubstr("target /echo\n"));
    auto third = runExchange(io_, client, get(server().urlA("/echo")));
    ASSERT_TRUE(third.ok()) << third.error();
    EXPECT_EQ(acceptedOnA() - before, 2) << "one new connection, then kept";
}

TEST_F(ExchangeTest, RepliesThatEndTheirConnectionAreNotPooled) {
    struct Case {
        const char* route;
        const char* body;
    };
    // The stand-in keeps both connections open: only the client's own
    // reading of the reply can keep it from reusing them.
    for (const Case& c : {Case{"/says-close", "said close"}, Case{"/http10", "old"}}) {
        const HttpClient client(beastClientConfig());
        const int before = acceptedOnA();
        for (int i = 0; i < 2; ++i) {
            auto reply = runExchange(io_, client, get(server().urlA(c.route)));
            ASSERT_TRUE(reply.ok()) << c.route << ": " << reply.error();
            EXPECT_EQ(reply->body, c.body) << c.route;
        }
        EXPECT_EQ(acceptedOnA() - before, 2) << c.route;
    }
}

// A backend of one connection, written by the test: on a thread of its own
// it takes one request's header, then answers as `reply` does.
class OneShotBackend {
public:
    using Reply = std::function<void(asio::ip::tcp::socket&)>;
    OneShotBackend(asio::io_context& io, Reply reply)
        : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          requestRead_(requestReadPromise_.get_future()),
          thread_([this, reply = std::move(reply)] {
              asio::io_context own;
              asio::ip::tcp::socket socket(own);
              boost::system::error_code ec;
              acceptor_.accept(socket, ec);
              std::string request;
              char room[4096];
              while (!ec && request.find("\r\n\r\n") == std::string::npos) {
                  const std::size_t n = socket.read_some(asio::buffer(room), ec);
                  request.append(room, n);
              }
              requestReadPromise_.set_value();
              reply(socket);
          }) {}
    ~OneShotBackend() { thread_.join(); }
    OneShotBackend(const OneShotBackend&) = delete;
    OneShotBackend& operator=(const OneShotBackend&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x"; }
    // Runs `io` until the backend has the request and the read of its reply waits.
    void runUntilTheRequestIsRead(asio::io_context& io) {
        io.restart();
        while (requestRead_.wait_for(0s) != std::future_status::ready) io.run_for(1ms);
        io.run_for(5ms);
    }

private:
    asio::ip::tcp::acceptor acceptor_;
    std::promise<void> requestReadPromise_;
    std::future<void> requestRead_;
    std::thread thread_;
};

// A backend that breaks off a reply, its end (a close or a reset) in the
// socket together with the reply's first bytes before the client reads
// any: the receive that takes the bytes takes no readiness of the end with
// it, yet the reply fails at once rather than at the time limit.
TEST_F(ExchangeTest, AnEndThatCameWithPartOfTheReplyFailsItAtOnce) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "a reset" : "a close");
        std::promise<void> mayReply, replySent;
        std::optional<platform::Result<ClientResponse>> result;
        const auto start = [&] {
            OneShotBackend backend(io_, [&](asio::ip::tcp::socket& socket) {
                boost::system::error_code ec;
                mayReply.get_future().wait();
                asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial")), ec);
                if (reset) socket.set_option(asio::socket_base::linger(true, 0), ec);
                if (!reset) socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
                socket.close(ec);
                replySent.set_value();
            });
            ClientConfig config = boundedClientConfig();
            config.totalTimeout = 5s;
            const HttpClient client(config);
            test_support::spawnExchange(io_, client, get(backend.url()), result);
            backend.runUntilTheRequestIsRead(io_);
            // The reply and its end arrive while the client's thread does not run.
            mayReply.set_value();
            replySent.get_future().wait();
            std::this_thread::sleep_for(10ms);
            const auto began = std::chrono::steady_clock::now();
            io_.restart();
            while (!result && std::chrono::steady_clock::now() - began < 8s) io_.run_for(10ms);
            return began;
        }();
        ASSERT_TRUE(result.has_value());
        EXPECT_FALSE(result->ok()) << "a reply cut short is a failure";
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the end was seen only at the time limit";
    }
}

// A backend whose reply keeps arriving faster than it is read (its send
// queue refills the client's socket within each receive): the reads of the
// reply still give the thread's other work its turn, so that one large
// answer does not hold back the exchanges and callers that share the thread.
TEST_F(ExchangeTest, AReplyThatKeepsArrivingLetsTheThreadsOtherWorkRun) {
    constexpr std::size_t kBody = 32 * 1024 * 1024;
    std::optional<platform::Result<ClientResponse>> result;
    std::size_t turns = 0;
    {
        OneShotBackend backend(io_, [&](asio::ip::tcp::socket& socket) {
            boost::system::error_code ec;
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) +
                                      "\r\nConnection: close\r\n\r\n" + std::string(kBody, 'x');
            asio::write(socket, asio::buffer(reply), ec);
            socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
            char room[4096];
            while (!ec) socket.read_some(asio::buffer(room), ec);
        });
        ClientConfig config = boundedClientConfig();
        config.totalTimeout = 20s;
        const HttpClient client(config);
        test_support::spawnExchange(io_, client, get(backend.url()), result);
        backend.runUntilTheRequestIsRead(io_);
        // The reply fills the sockets on both sides while the client's thread does not run.
        std::this_thread::sleep_for(100ms);
        // The thread's other work: a handler that posts itself again, counting its turns.
        std::function<void()> tick = [&] {
            ++turns;
            if (!result) asio::post(io_, tick);
        };
        asio::post(io_, tick);
        io_.restart();
        const auto start = std::chrono::steady_clock::now();
        while (!result && std::chrono::steady_clock::now() - start < 30s) io_.run_for(10ms);
    }
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error();
    EXPECT_EQ(result->value().body.size(), kBody);
    // Each read takes at most 64 KiB, and each gives the other work a turn.
    EXPECT_GE(turns, kBody / (64 * 1024) / 2) << "reads of the reply ran on without the thread's other work";
}

TEST_F(ExchangeTest, CancellingClosesTheConnectionAtOnce) {
    const HttpClient client(beastClientConfig());
    const HttpClient observer(boundedClientConfig());
    Cancellation cancel;
    asio::steady_timer timer(io_, 150ms);
    timer.async_wait([cancel](boost::system::error_code) mutable { cancel.cancel(); });
    const auto started = std::chrono::steady_clock::now();
    auto reply = runExchange(io_, client, get(server().urlA("/hang-watch?id=cancelled")), cancel);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Get \"" + server().urlA("/hang-watch?id=cancelled") + "\": context canceled");

    std::string state;
    for (int i = 0; i < 40 && state != "closed"; ++i) {
        std::this_thread::sleep_for(50ms);
        auto seen = runExchange(io_, observer, get(server().urlB("/closed?id=cancelled")));
        ASSERT_TRUE(seen.ok()) << seen.error();
        state = seen->body;
    }
    EXPECT_EQ(state, "closed") << "the stand-in saw the connection closed";

    auto after = runExchange(io_, client, get(server().urlA("/status/200")));
    EXPECT_TRUE(after.ok()) << after.error();
}

TEST_F(ExchangeTest, FailuresReadAsBefore) {
    const HttpClient client(beastClientConfig());
    // Bytes that would break the request line are refused, never sent.
    for (const char* path : {"/x y", "/x\r\nX-Injected: 1", "/\xc3\xa9"}) {
        const std::string url = server().urlA(path);
        auto refused = runExchange(io_, client, get(url));
        ASSERT_FALSE(refused.ok()) << path;
        EXPECT_THAT(refused.error(), ::testing::StartsWith("Get \"")) << path;
    }

    ClientConfig socks = beastClientConfig();
    socks.environmentProxies = ProxyEnv{"socks5://127.0.0.1:1080", "", "", ""};
    auto unsupported = runExchange(io_, HttpClient(socks), get("http://prom.invalid/x"));
    ASSERT_FALSE(unsupported.ok());
    EXPECT_EQ(unsupported.error(), "Get \"http://prom.invalid/x\": Unsupported proxy scheme \"socks5\"");
}

// https stand-in with a certificate for "localhost" and "backend.invalid",
// beside the plain one that redirects and proxies.
class BeastTlsTest : public test_support::StandInSuite {
protected:
    static void SetUpTestSuite() {
        startServer();
        char pattern[] = "/tmp/httpclient-beast-tls-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                                    " -addext subjectAltName=DNS:localhost,DNS:backend.invalid -keyout " +
                                    dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        tls_ = std::make_unique<StandInServer>(std::vector<std::string>{"--tls", cert(), dir_ + "/key.pem"});
    }
    static void TearDownTestSuite() {
        tls_.reset();
        stopAll();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    void SetUp() override {
        StandInSuite::SetUp();
        ASSERT_TRUE(tls_ && tls_->running()) << "the https stand-in did not start";
    }

    static std::string cert() { return dir_ + "/cert.pem"; }
    static ClientConfig trusting() {
        ClientConfig config = beastClientConfig();
        config.caFile = cert();
        return config;
    }
    static const StandInServer& tls() { return *tls_; }
    int accepted(int port, int plainPort) {
        static const HttpClient observer(boundedClientConfig());
        auto reply = runExchange(io_, observer,
                                 get("http://127.0.0.1:" + std::to_string(plainPort) + "/accepted?of=" + std::to_string(port)));
        return reply.ok() ? std::stoi(reply->body) : -1;
    }

    asio::io_context io_;

private:
    static inline std::string dir_;
    static inline std::unique_ptr<StandInServer> tls_;
};

TEST_F(BeastTlsTest, RedirectToHttpsIsFollowedAndVerified) {
    const std::string https = "https://localhost:" + std::to_string(tls().portA()) + "/echo";
    auto trusted = runExchange(io_, HttpClient(trusting()), get(server().urlA("/to?url=" + https)));
    ASSERT_TRUE(trusted.ok()) << trusted.error();
    EXPECT_EQ(trusted->status, 200);
    EXPECT_THAT(trusted->body, HasSubstr("target /echo\n"));
    EXPECT_THAT(trusted->body, HasSubstr("header host: localhost:" + std::to_string(tls().portA()) + "\n"));

    struct Case {
        const char* name;
        ClientConfig config;
        std::string url;
    };
    ClientConfig untrusted = beastClientConfig();
    untrusted.caFile.clear();
    untrusted.caDir.clear();
    const Case failing[] = {
        {"self-signed, not trusted", untrusted, https},
        {"trusted, name does not match", trusting(), tls().urlA("/echo", "https")},
    };
    for (const auto& c : failing) {
        auto reply = runExchange(io_, HttpClient(c.config), get(server().urlA("/to?url=" + c.url)));
        ASSERT_FALSE(reply.ok()) << c.name;
        EXPECT_THAT(reply.error(), HasSubstr("Get \"" + c.url + "\": SSL connect error: ")) << c.name;
        EXPECT_THAT(reply.error(), HasSubstr("certificate verify failed")) << c.name;
    }
}

TEST_F(BeastTlsTest, HttpsGoesThroughAConnectTunnelAndIsKept) {
    ClientConfig viaProxy = trusting();
    viaProxy.environmentProxies = ProxyEnv{"", server().urlA(""), "", ""};
    const HttpClient client(viaProxy);
    // The proxy opens every tunnel to 127.0.0.1; the name is checked
    // against the certificate at the end of the tunnel.
    const std::string url = "https://backend.invalid:" + std::to_string(tls().portA()) + "/echo?x=1";
    const int proxyBefore = accepted(server().portA(), server().portB());
    std::set<std::string> tunnelEnds;  // the proxy's side of each tunnel, as the backend sees it
    for (int i = 0; i < 3; ++i) {
        auto reply = runExchange(io_, client, get(url));
        ASSERT_TRUE(reply.ok()) << reply.error();
        auto at = reply->body.find("client_port ");
        tunnelEnds.insert(reply->body.substr(at, reply->body.find('\n', at) - at));
        EXPECT_THAT(reply->body, HasSubstr("target /echo?x=1\n")) << "origin form inside the tunnel";
        EXPECT_THAT(reply->body, HasSubstr("header host: backend.invalid:" + std::to_string(tls().portA()) + "\n"));
        EXPECT_THAT(reply->body, ::testing::Not(HasSubstr("proxy-connection")));
    }
    EXPECT_EQ(accepted(server().portA(), server().portB()) - proxyBefore, 1);
    EXPECT_EQ(tunnelEnds.size(), 1u);
}

TEST_F(BeastTlsTest, AnIdleHttpsConnectionIsWatchedToo) {
    const HttpClient client(trusting());
    const std::string base = "https://localhost:" + std::to_string(tls().portA());
    const HttpClient observer(trusting());
    auto acceptedOnA = [&] {
        auto reply = runExchange(io_, observer, get("https://localhost:" + std::to_string(tls().portB()) +
                                                    "/accepted?of=" + std::to_string(tls().portA())));
        return reply.ok() ? std::stoi(reply->body) : -1;
    };
    // A record that arrives while idle (a stray reply), then an end-of-stream.
    const int before = acceptedOnA();
    auto stray = runExchange(io_, client, get(base + "/stray-after?ms=50"));
    ASSERT_TRUE(stray.ok()) << stray.error();
    idleFor(io_, 300ms);
    auto next = runExchange(io_, client, get(base + "/echo"));
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_THAT(next->body, ::testing::StartsWith("method GET\ntarget /echo\n"));
    EXPECT_EQ(acceptedOnA() - before, 2) << "the connection with a stray record was reused";

    auto half = runExchange(io_, client, get(base + "/half-close?id=tls-half"));
    ASSERT_TRUE(half.ok()) << half.error();
    std::string state;
    for (int i = 0; i < 40 && state != "closed"; ++i) {
        idleFor(io_, 50ms);
        auto seen = runExchange(io_, observer, get(base + "/closed?id=tls-half"));
        ASSERT_TRUE(seen.ok()) << seen.error();
        state = seen->body;
    }
    EXPECT_EQ(state, "closed") << "the client closed its end once the backend had ended its side";
}

}  // namespace
}  // namespace platform::httpclient
