// A caller that goes away is noticed: while its request runs, however much it
// pipelined first, and while its connection is idle between requests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/pending_watches.h"
#include "raw_client.h"
#include "test_server.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::TestServer;
using testing::get;

// Sockets of the server's port in CLOSE-WAIT: the caller has closed its side
// and the server has not closed its own.
int closeWaitCount(std::uint16_t port) {
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "08") ++count;
        }
    }
    return count;
}

// Polls until no socket of `port` is in CLOSE-WAIT; the count left after `limit`.
int closeWaitAfter(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int count = closeWaitCount(port);
    while (count != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        count = closeWaitCount(port);
    }
    return count;
}

// Answers at once, except /slow?..., which waits up to 20 s for its caller to go away.
Handler answering(std::shared_ptr<std::promise<std::chrono::steady_clock::time_point>> cancelledAt = nullptr) {
    return [cancelledAt](Request& r, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
        if (r.path == "/slow") {
            auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, 20s);
            auto subscription = r.cancellation.subscribe([timer] {
                boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
            });
            co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (cancelledAt && r.cancellation.cancelled()) cancelledAt->set_value(std::chrono::steady_clock::now());
        }
        w.write("answered " + r.path);
    };
}

// A caller hanging up while /slow waits on it: when it went, and when the
// server cancelled its request (nothing if not within 5 s).
struct HangUp {
    std::chrono::steady_clock::time_point at;
    std::optional<std::chrono::steady_clock::time_point> seen;
};

HangUp hangUp(RawClient& client, bool reset,
              const std::shared_ptr<std::promise<std::chrono::steady_clock::time_point>>& cancelled) {
    HangUp h{std::chrono::steady_clock::now(), std::nullopt};
    if (reset) {
        client.abort();
    } else {
        client.close();
    }
    auto when = cancelled->get_future();
    if (when.wait_for(5s) == std::future_status::ready) h.seen = when.get();
    return h;
}

TEST(CallerEnd, IdleCallersThatCloseOrHalfCloseLeaveNoConnectionBehind) {
    TestServer server(answering());
    enum class How { close, halfClose, reset };
    struct Case {
        const char* name;
        How how;
        int requests;  // answered before the caller goes
    };
    const Case cases[] = {
        {"closes after one request", How::close, 1},
        {"closes after three requests", How::close, 3},
        {"half-closes after one request", How::halfClose, 1},
        {"resets after one request", How::reset, 1},
        {"closes before any request", How::close, 0},
        {"half-closes before any request", How::halfClose, 0},
    };
    constexpr int kCallers = 50;
    for (const auto& c : cases) {
        std::vector<RawClient> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back(server.port());
            for (int r = 0; r < c.requests; ++r) {
                auto reply = callers.back().exchange(get("/r" + std::to_string(r)));
                ASSERT_TRUE(reply) << c.name;
                ASSERT_EQ(reply->body, "answered /r" + std::to_string(r)) << c.name;
            }
        }
        // Every reply has been read: each connection is idle, waiting for a next request.
        std::this_thread::sleep_for(50ms);
        for (auto& caller : callers) {
            if (c.how == How::halfClose) caller.shutdownWrite();
            if (c.how == How::close) caller.close();
            if (c.how == How::reset) caller.abort();
        }
        if (c.how == How::halfClose) {
            for (auto& caller : callers) EXPECT_TRUE(caller.waitForClose()) << c.name;
        }
        EXPECT_EQ(closeWaitAfter(server.port(), 2000ms), 0) << c.name;
    }
    // And the server goes on serving.
    RawClient after(server.port());
    auto reply = after.exchange(get("/after"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "answered /after");
}

// A caller that half-closes while its request runs has gone away: the
// request is cancelled, and the connection ends after the reply.
TEST(CallerEnd, HalfCloseWhileTheRequestRunsCancelsItAndEndsTheConnection) {
    auto cancelled = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
    TestServer server(answering(cancelled));
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/slow")));
    std::this_thread::sleep_for(100ms);
    client.shutdownWrite();
    ASSERT_EQ(cancelled->get_future().wait_for(5s), std::future_status::ready);
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "answered /slow");
    EXPECT_TRUE(client.waitForClose());
    EXPECT_EQ(closeWaitAfter(server.port(), 2000ms), 0);
}

// A server of one worker that a second caller's /block request keeps busy
// for a while: what `client` sends meanwhile waits in its socket, and the
// server reads it, and whatever came after it, in one go.
struct BusyWorker {
    BusyWorker(const Handler& inner, ServerOptions options)
        : server(
              [inner](Request& r, RequestBody& b, ResponseWriter& w) -> boost::asio::awaitable<void> {
                  if (r.path == "/block") std::this_thread::sleep_for(300ms);
                  co_await inner(r, b, w);
              },
              options),
          client(server.port()),
          blocker(server.port()) {}
    // With `client`'s connection kept and its next read under way.
    bool hold() {
        if (!client.exchange(get("/first"))) return false;
        if (!blocker.send(get("/block"))) return false;
        std::this_thread::sleep_for(100ms);
        return true;
    }
    TestServer server;
    RawClient client;
    RawClient blocker;
};

// A caller whose end comes with its request, both there before the server
// reads either (its only worker was busy): the read that takes the request
// takes the end too, and nothing is left to signal it later. The slow request
// is still cancelled; a quick one is answered and its connection still ends
// rather than wait to time out.
TEST(CallerEnd, AnEndThatCameWithTheRequestIsSeen) {
    enum class How { halfClose, close, reset };
    struct Case {
        const char* name;
        How how;
        const char* path;
    };
    const Case cases[] = {
        {"half-close with a slow request", How::halfClose, "/slow"},
        {"close with a slow request", How::close, "/slow"},
        {"reset with a slow request", How::reset, "/slow"},
        {"half-close with a quick request", How::halfClose, "/quick"},
    };
    for (const auto& c : cases) {
        auto cancelled = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
        BusyWorker busy(answering(cancelled), testing::testOptions(1));
        auto& [server, client, blocker] = busy;
        ASSERT_TRUE(busy.hold()) << c.name;
        ASSERT_TRUE(client.send(get(c.path))) << c.name;
        if (c.how == How::halfClose) client.shutdownWrite();
        if (c.how == How::close) client.close();
        if (c.how == How::reset) client.abort();
        if (std::string_view(c.path) == "/slow") {
            EXPECT_EQ(cancelled->get_future().wait_for(5s), std::future_status::ready)
                << c.name << ": the caller's end was never seen";
        } else {
            auto reply = client.readReply();
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->body, "answered /quick") << c.name;
            EXPECT_TRUE(client.waitForClose()) << c.name;
        }
        EXPECT_TRUE(blocker.readReply()) << c.name;
        blocker.close();
        EXPECT_EQ(closeWaitAfter(server.port(), 2000ms), 0) << c.name;
    }
}

// A caller that resets while sending its body, the reset in the socket
// together with the body's last bytes before the server reads them (its
// only worker was busy): wherever those bytes stop (inside a chunk's line,
// inside a chunk, inside a body of known length), the body's read ends at
// once rather than at the body's time limit.
TEST(CallerEnd, AResetThatCameWithPartOfTheBodyEndsItsReadAtOnce) {
    struct Case {
        const char* name;
        const char* framing;  // the header line that frames the body
        const char* sent;     // of the body, before the reset
    };
    const Case cases[] = {
        {"chunked, stops inside a chunk-size line", "Transfer-Encoding: chunked", "5\r"},
        {"chunked, stops inside the next chunk-size line", "Transfer-Encoding: chunked", "5\r\nhello\r\n3"},
        {"chunked, stops inside a chunk", "Transfer-Encoding: chunked", "5\r\nhel"},
        {"known length, stops inside it", "Content-Length: 100", "hello"},
    };
    for (const auto& c : cases) {
        auto ended = std::make_shared<std::promise<bool>>();
        Handler handler = [ended](Request& r, RequestBody& b, ResponseWriter& w) -> boost::asio::awaitable<void> {
            if (r.path == "/upload") ended->set_value(co_await b.read(r));
            w.write("answered " + r.path);
        };
        ServerOptions options = testing::testOptions(1);
        options.bodyTimeout = 20s;
        BusyWorker busy(handler, options);
        auto& [server, client, blocker] = busy;
        ASSERT_TRUE(busy.hold()) << c.name;
        const std::string request =
            std::string("POST /upload HTTP/1.1\r\nHost: test\r\n") + c.framing + "\r\n\r\n" + c.sent;
        ASSERT_TRUE(client.send(request)) << c.name;
        client.abort();
        auto read = ended->get_future();
        if (read.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": the reset was never seen";
            continue;
        }
        EXPECT_FALSE(read.get()) << c.name << ": a body cut short by a reset was read whole";
        EXPECT_TRUE(blocker.readReply()) << c.name;
        blocker.close();
        EXPECT_EQ(closeWaitAfter(server.port(), 2000ms), 0) << c.name;
    }
}

// Descriptors this process has open (the test's server runs in it).
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A caller that goes away in the middle of a request's header, its end in
// the socket together with the header's first bytes before the server reads
// them (its only worker was busy): the connection ends at once rather than
// at the header's time limit.
TEST(CallerEnd, AnEndThatCameWithPartOfTheHeaderEndsTheConnection) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "a reset" : "a close");
        Handler handler = [](Request& r, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
            w.write("answered " + r.path);
            co_return;
        };
        ServerOptions options = testing::testOptions(1);
        options.headerTimeout = 20s;
        BusyWorker busy(handler, options);
        auto& [server, client, blocker] = busy;
        ASSERT_TRUE(busy.hold());
        ASSERT_TRUE(client.send("GET /second HTTP/1.1\r\nHost: test\r\n"));
        // The caller's descriptor goes now, the server's once it has seen the end.
        const std::size_t withCaller = openDescriptors();
        if (reset) {
            client.abort();
        } else {
            client.close();
        }
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (openDescriptors() > withCaller - 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_LE(openDescriptors(), withCaller - 2) << "the end was seen only at the header's time limit";
        EXPECT_TRUE(blocker.readReply());
    }
}

// However many bytes of further requests the caller sent first, its going
// away cancels the request that runs, within a second.
TEST(CallerEnd, HangUpAfterPipelinedBytesIsSeenWhileTheRequestRuns) {
    struct Case {
        const char* name;
        std::size_t pipelined;  // bytes of further requests sent after the slow one
        bool reset;
    };
    // 70 KB is past what the server reads ahead; 10 KB is within it.
    static_assert(10 * 1000 < testing::kTestMaxPipelinedBytes && 70 * 1000 > testing::kTestMaxPipelinedBytes);
    const Case cases[] = {
        {"nothing pipelined", 0, false},
        {"10 KB pipelined", 10 * 1000, false},
        {"70 KB pipelined, beyond what is read ahead", 70 * 1000, false},
        {"150 KB pipelined", 150 * 1000, false},
        {"70 KB pipelined, then a reset", 70 * 1000, true},
    };
    for (const auto& c : cases) {
        auto cancelled = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
        TestServer server(answering(cancelled), testing::testOptions(1));
        RawClient client(server.port());
        std::string bytes = get("/slow");
        while (bytes.size() < c.pipelined + get("/slow").size()) bytes += get("/next", "X-Pad: " + std::string(900, 'p') + "\r\n");
        ASSERT_TRUE(client.send(bytes)) << c.name;
        // Time for the server to take what it reads ahead and start watching.
        std::this_thread::sleep_for(300ms);
        const HangUp gone = hangUp(client, c.reset, cancelled);
        ASSERT_TRUE(gone.seen) << c.name << ": the hang-up was never seen";
        EXPECT_LT(*gone.seen - gone.at, 1s) << c.name;
    }
}

// A caller is watched only once its exchange has lasted a sweep period; a
// hang-up at any moment of the exchange, before that or after, is still seen
// within two periods of the exchange's start (or at once, later on).
TEST(CallerEnd, AHangUpAtAnyMomentOfTheExchangeIsSeenWithinTheSweepDelay) {
    const auto period = PendingWatches::kPeriod;
    struct Case {
        const char* name;
        std::chrono::milliseconds after;  // from the request's sending to the hang-up
        bool reset;
    };
    const Case cases[] = {
        {"at once, before any sweep", 0ms, false},
        {"within the first period", period / 2, false},
        {"within the first period, by a reset", period / 2, true},
        {"between one and two periods", period * 3 / 2, false},
        {"long after the watch began", period * 5, false},
        {"long after the watch began, by a reset", period * 5, true},
    };
    for (const auto& c : cases) {
        auto cancelled = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
        // One worker: another caller's quick exchanges come and go on it meanwhile.
        TestServer server(answering(cancelled), testing::testOptions(1));
        RawClient other(server.port());
        RawClient client(server.port());
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.send(get("/slow"))) << c.name;
        while (std::chrono::steady_clock::now() - sent < c.after) {
            auto reply = other.exchange(get("/quick"));
            ASSERT_TRUE(reply) << c.name;
            EXPECT_EQ(reply->body, "answered /quick") << c.name;
            std::this_thread::sleep_for(5ms);
        }
        const HangUp gone = hangUp(client, c.reset, cancelled);
        ASSERT_TRUE(gone.seen) << c.name << ": the hang-up was never seen";
        // Two periods from the start at most; a generous bound on a loaded machine.
        EXPECT_LT(*gone.seen - std::max(gone.at, sent + 2 * period), 1s) << c.name;
        auto reply = other.exchange(get("/after"));
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->body, "answered /after") << c.name;
    }
}

}  // namespace
}  // namespace platform::http
