#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/router.h"
#include "platform/url/param_views.h"
#include "raw_client.h"
#include "test_server.h"

namespace platform::http {
namespace {

using testing::RawClient;
using testing::TestServer;
using testing::testOptions;
using testing::get;

// The body pattern that large uploads are made of; the handler checks that
// what it kept is a prefix of it.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Describes the request as the handler saw it.
Handler echo() {
    return [](Request& r, RequestBody& body, ResponseWriter& w) -> boost::asio::awaitable<void> {
        if (!co_await body.read(r)) co_return;
        const bool patterned = r.body == pattern(r.body.size());
        w.setHeader("Content-Type", "text/plain");
        w.write(r.method + " " + r.path + "?" + r.rawQuery + " size=" + std::to_string(r.body.size()) +
                " complete=" + (r.bodyComplete ? "yes" : "no") + " pattern=" + (patterned ? "yes" : "no") +
                (r.body.size() <= 32 ? " body=" + r.body : ""));
        co_return;
    };
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
    TestServer server(echo());
    RawClient client(server.port());
    for (int i = 0; i < 3; ++i) {
        auto reply = client.exchange(get("/a?i=" + std::to_string(i)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
        EXPECT_EQ(reply->body, "GET /a?i=" + std::to_string(i) + " size=0 complete=yes pattern=yes body=");
        EXPECT_EQ(reply->header("Connection"), std::nullopt);
    }
}

// A connection reuses the room of one request's strings and reply headers
// for the next: nothing of an earlier request, however large, shows through.
TEST(Server, NothingOfAnEarlierRequestShowsInTheNextOnTheSameConnection) {
    TestServer server([](Request& r, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
        std::string seen = r.method + " " + r.path + "?" + r.rawQuery;
        for (const auto& [name, value] : r.headers) seen += " " + name + "=" + std::to_string(value.size());
        if (r.path == "/first") w.setHeader("X-First", std::string(8 * 1024, 'f'));
        if (r.path == "/small") w.setHeader("X-Small", "s");
        w.setHeader("Content-Type", "text/plain");
        w.write(seen);
        co_return;
    });
    RawClient client(server.port());
    const std::string large(8 * 1024, 'v');
    auto first = client.exchange(get("/first?" + large, "X-Large: " + large + "\r\nX-Two: 2\r\n"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "GET /first?" + large + " Host=9 X-Large=8192 X-Two=1");
    EXPECT_EQ(first->header("X-First")->size(), 8u * 1024);
    for (const char* path : {"/second", "/third"}) {
        auto next = client.exchange(get(std::string(path) + "?q", "X-Two: 22\r\n"));
        ASSERT_TRUE(next) << path;
        EXPECT_EQ(next->body, std::string("GET ") + path + "?q Host=9 X-Two=2") << path;
        EXPECT_EQ(next->header("X-First"), std::nullopt) << path;
        EXPECT_EQ(next->header("Content-Type"), "text/plain") << path;
    }
    // Small requests keep their room from one to the next: one with fewer
    // headers, and a reply with fewer headers, must not show the spare slots.
    auto small = client.exchange(get("/small?a", "X-A: 1\r\nX-B: 22\r\nX-C: 333\r\n"));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, "GET /small?a Host=9 X-A=1 X-B=2 X-C=3");
    EXPECT_EQ(small->header("X-Small"), "s");
    auto fewer = client.exchange(get("/fewer?b", "X-D: 4444\r\n"));
    ASSERT_TRUE(fewer);
    EXPECT_EQ(fewer->body, "GET /fewer?b Host=9 X-D=4");
    EXPECT_EQ(fewer->header("X-Small"), std::nullopt);
}

// A handler parses its parameters into the room the connection's previous
// request left (Request::formRoom): what it finds is its own request's
// parameters only, never views into an earlier request's query or body.
TEST(Server, ParametersParsedIntoTheKeptRoomAreTheRequestsOwn) {
    TestServer server([](Request& r, RequestBody& body, ResponseWriter& w) -> boost::asio::awaitable<void> {
        if (!co_await body.read(r)) co_return;
        FormParams form = std::exchange(r.formRoom, {});
        platform::url::ParamTally tally;
        const platform::url::ParamBounds bounds{100, 64 * 1024};
        (void)platform::url::parseParamViews(r.rawQuery, bounds, tally, form.url);
        (void)platform::url::parseParamViews(r.body, bounds, tally, form.body);
        r.form = std::move(form);
        std::string seen;
        for (const auto& p : r.form->url) seen += std::string(p.key) + "=" + std::string(p.value) + ";";
        seen += "|";
        for (const auto& p : r.form->body) seen += std::string(p.key) + "=" + std::string(p.value) + ";";
        w.setHeader("Content-Type", "text/plain");
        w.write(seen);
    });
    RawClient client(server.port());
    const struct {
        std::string request;
        std::string seen;
    } steps[] = {
        {"POST /p?a=1&b=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\nc=3&d=4", "a=1;b=2;|c=3;d=4;"},
        {get("/g?e=5"), "e=5;|"},
        {get("/none"), "|"},
        {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nf=6", "|f=6;"},
    };
    for (const auto& step : steps) {
        auto reply = client.exchange(step.request);
        ASSERT_TRUE(reply) << step.request;
        EXPECT_EQ(reply->body, step.seen) << step.request;
    }
}

TEST(Server, PipelinedRequestsAreAnsweredInOrder) {
    TestServer server(echo());
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/first") + "POST /second HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
                            get("/third")));
    for (std::string expected : {"GET /first? size=0", "POST /second? size=3", "GET /third? size=0"}) {
        auto reply = client.readReply();
        ASSERT_TRUE(reply) << expected;
        EXPECT_EQ(reply->body.substr(0, expected.size()), expected);
    }
}

TEST(Server, ConnectionCloseAndHttp10) {
    TestServer server(echo());
    struct Case {
        const char* name;
        std::string request;
        bool staysOpen;
        std::optional<std::string> connectionHeader;
    };
    const Case cases[] = {
        {"1.1 close", get("/", "Connection: close\r\n"), false, "close"},
        {"1.0 default", "GET / HTTP/1.0\r\n\r\n", false, std::nullopt},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        auto reply = client.exchange(c.request);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, 200u) << c.name;
        EXPECT_EQ(reply->header("Connection"), c.connectionHeader) << c.name;
        if (c.staysOpen) {
            ASSERT_TRUE(client.send(c.request));
            EXPECT_TRUE(client.readReply()) << c.name;
        } else {
            EXPECT_TRUE(client.waitForClose()) << c.name;
        }
    }
}

// Accepted connections travel to their workers as descriptors and are
// registered there; churned from several threads, with a third of the
// callers hanging up before their reply, every other one gets its own reply.
TEST(Server, ShortConnectionsFromManyThreadsEachGetTheirOwnReply) {
    TestServer server(
        [](Request& r, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
            w.write(r.rawQuery);
            co_return;
        },
        testOptions(3));
    constexpr int kThreads = 4;
    constexpr int kConnectionsEach = 1500;
    std::atomic<int> wrong{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < kConnectionsEach; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                RawClient client(server.port());
                if (i % 3 == 0) {
                    client.send(get("/?" + id, "Connection: close\r\n"));
                    continue;  // hangs up without reading
                }
                auto reply = client.exchange(get("/?" + id, "Connection: close\r\n"));
                if (!reply || reply->status != 200 || reply->body != id) {
                    ++wrong;
                    continue;
                }
                ++answered;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), kThreads * (kConnectionsEach - kConnectionsEach / 3));
    RawClient after(server.port());
    auto reply = after.exchange(get("/?after"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "after");
}

TEST(Server, BodiesAreKeptUpToTheLimitAndTheRestDrained) {
    TestServer server(echo());
    struct Case {
        std::size_t size;
        std::string expected;
    };
    const std::string limit = std::to_string(kMaxBodyInMemory);
    const Case cases[] = {
        {1000, "size=1000 complete=yes pattern=yes"},
        {kMaxBodyInMemory, "size=" + limit + " complete=yes pattern=yes"},
        {kMaxBodyInMemory + 1, "size=" + limit + " complete=no pattern=yes"},
        {12 * 1024 * 1024, "size=" + limit + " complete=no pattern=yes"},
    };
    RawClient client(server.port(), 60);
    for (const auto& c : cases) {
        auto reply = client.exchange("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                     std::to_string(c.size) + "\r\n\r\n" + pattern(c.size));
        ASSERT_TRUE(reply) << c.size;
        EXPECT_EQ(reply->body, "POST /upload? " + c.expected) << c.size;
    }
    // The connection is still in step after draining the excess.
    auto reply = client.exchange(get("/after"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "GET /after? size=0 complete=yes pattern=yes body=");
}

TEST(Server, ChunkedBodies) {
    TestServer server(echo());
    RawClient client(server.port());
    ASSERT_TRUE(client.send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "5\r\nhello\r\n7;ext=1\r\n, world\r\n0\r\nTrailer: t\r\n\r\n"));
    auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "POST /c? size=12 complete=yes pattern=no body=hello, world");

    // A chunked body beyond the limit is cut and marked incomplete.
    std::string big = pattern(kMaxBodyInMemory + 100);
    std::string request = "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t pos = 0; pos < big.size(); pos += 1 << 20) {
        auto chunk = big.substr(pos, 1 << 20);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        request += size + chunk + "\r\n";
    }
    request += "0\r\n\r\n";
    reply = client.exchange(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "POST /big? size=" + std::to_string(kMaxBodyInMemory) + " complete=no pattern=yes");
}

TEST(Server, ExpectContinueGetsAnInterimReply) {
    TestServer server(echo());
    RawClient client(server.port());
    auto interim =
        client.exchange("POST /e HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    auto reply = client.exchange("ok");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "POST /e? size=2 complete=yes pattern=no body=ok");
}

// A handler that answers from the header alone never has the body read into
// memory: one that is all here already is drained to keep the connection;
// anything still to come (large, chunked, or awaiting "100 Continue") is not
// waited for, and the connection closes after the reply.
TEST(Server, BodyNobodyAsksForIsNeverKept) {
    TestServer server([](Request& r, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
        w.write("answered " + r.path + " kept=" + std::to_string(r.body.size()));
        co_return;
    });
    struct Case {
        const char* name;
        std::string request;
        bool staysOpen;
    };
    const std::string big = pattern(1024 * 1024);
    const Case cases[] = {
        {"small body sent with the header", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", true},
        {"body beyond what came with the header",
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" + pattern(256 * 1024), false},
        {"large body", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + big, false},
        {"chunked body", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false},
        {"expecting continue", "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         false},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        auto reply = client.exchange(c.request);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, 200u) << c.name;
        EXPECT_EQ(reply->body, "answered /a kept=0") << c.name;
        if (c.staysOpen) {
            EXPECT_EQ(reply->header("Connection"), std::nullopt) << c.name;
            auto next = client.exchange(get("/next"));
            ASSERT_TRUE(next) << c.name;
            EXPECT_EQ(next->body, "answered /next kept=0") << c.name;
        } else {
            EXPECT_EQ(reply->header("Connection"), "close") << c.name;
            EXPECT_TRUE(client.waitForClose()) << c.name;
        }
    }
}

// With the budget spent, a body waits unread for its turn, and a caller that
// gives up while waiting takes nothing from those behind it.
TEST(Server, BodiesBeyondTheBudgetWaitTheirTurn) {
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    ServerOptions options = testOptions();
    options.bodyBudgetBytes = 1000;
    TestServer server(
        [released](Request& r, RequestBody& body, ResponseWriter& w) -> boost::asio::awaitable<void> {
            if (!co_await body.read(r)) co_return;
            if (r.path == "/hold") {
                // Holds its 800 bytes until the test lets go, without blocking the thread.
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
                while (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    timer.expires_after(std::chrono::milliseconds(5));
                    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                }
            }
            w.write(r.path + " " + std::to_string(r.body.size()));
        },
        options);
    auto post = [](const std::string& path, std::size_t size) {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
               pattern(size);
    };
    RawClient holder(server.port());
    ASSERT_TRUE(holder.send(post("/hold", 800)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawClient quitter(server.port());
    ASSERT_TRUE(quitter.send(post("/quit", 500)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawClient waiter(server.port(), 20);
    ASSERT_TRUE(waiter.send(post("/wait", 150)));
    // Bodyless requests need no budget and are answered meanwhile.
    RawClient other(server.port());
    auto free = other.exchange(get("/free"));
    ASSERT_TRUE(free);
    EXPECT_EQ(free->body, "/free 0");
    quitter.close();
    // 150 bytes would fit beside the held 800, but arrival order keeps the
    // waiter behind the quitter until the quitter's place is given up.
    auto waited = waiter.readReply();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->body, "/wait 150");
    release->set_value();
    auto held = holder.readReply();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "/hold 800");
}

// A server whose every reply is `bytes` long, with a send limit of 300 ms.
std::unique_ptr<TestServer> serverWithSendLimit(std::size_t bytes) {
    ServerOptions options = testOptions(1);
    options.sendTimeout = std::chrono::milliseconds(300);
    return std::make_unique<TestServer>(
        [bytes](Request&, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
            w.write(std::string(bytes, 'x'));
            co_return;
        },
        options);
}

// A caller that stops reading a large reply loses its connection once no
// progress is made for the send limit, instead of holding the reply for ever.
TEST(Server, StalledReaderIsDisconnectedAfterTheSendLimit) {
    const auto server = serverWithSendLimit(64 * 1024 * 1024);
    RawClient client(server->port(), 30);
    ASSERT_TRUE(client.send(get("/big")));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Whatever the socket buffers held arrives, then the end: never the whole reply.
    auto reply = client.readReply();
    EXPECT_FALSE(reply);
    EXPECT_TRUE(client.waitForClose());
}

// A caller that pipelines requests and reads nothing fills the socket with
// the early replies; whichever later reply finds no room, at its first write
// or within it, must not wait for it for ever.
TEST(Server, PipelinedRepliesToACallerThatReadsNothingAreAbandonedAfterTheSendLimit) {
    const auto server = serverWithSendLimit(16 * 1024);
    RawClient client(server->port(), 30);
    std::string requests;
    for (int i = 0; i < 1000; ++i) requests += get("/r" + std::to_string(i));
    ASSERT_TRUE(client.send(requests));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Reading now would let a waiting write go on to the last reply and keep
    // the connection open; abandoned, it ends after what the buffers held.
    EXPECT_TRUE(client.waitForClose());
}

// Counts what replies' leases give back.
struct CountingOwner final : platform::budget::LeaseOwner {
    std::atomic<std::size_t> returned{0};
    void giveBack(std::uintptr_t, std::size_t bytes) noexcept override { returned += bytes; }
};

// Reads a reply to a request with Connection: close `piece` bytes at a time
// with `pause` between reads, through a receive buffer of `rcvbuf`; how many
// bytes came before the end, and whether the end came before the whole body.
struct PacedRead {
    std::size_t bytes = 0;
    bool cut = false;
};
PacedRead readPaced(std::uint16_t port, std::size_t body, std::size_t piece, std::chrono::milliseconds pause,
                    int rcvbuf) {
    PacedRead result;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = get("/big", "Connection: close\r\n");
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string buffer(piece, '\0');
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), piece, 0);
            if (n <= 0) break;
            result.bytes += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(pause);
        }
    }
    result.cut = result.bytes < body;
    ::close(fd);
    return result;
}

// A caller that takes a few KiB now and then loses its reply (and the reply
// its memory) once it falls behind the floor after the grace period, while a
// caller beside it that reads slowly, but above the floor, gets all of its own.
TEST(Server, ACallerThatTakesItsReplyTooSlowlyIsCutAndAReasonablySlowOneIsNot) {
    // Larger than the kernel's socket buffers take, so that the server holds
    // the rest while the caller reads.
    constexpr std::size_t kReply = 16 * 1024 * 1024;
    auto owner = std::make_shared<CountingOwner>();
    ServerOptions options = testOptions();
    options.sendGrace = std::chrono::milliseconds(500);
    options.minSendRate = 1024 * 1024;
    TestServer server(
        [owner](Request&, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
            w.write(std::string(kReply, 'x'), platform::budget::Lease(owner.get(), 0, kReply));
            co_return;
        },
        options);
    const auto started = std::chrono::steady_clock::now();
    auto trickle = std::async(std::launch::async, [&] {
        return readPaced(server.port(), kReply, 4 * 1024, std::chrono::milliseconds(200), 16 * 1024);
    });
    // 64 KiB every 10 ms at most: a few times the floor.
    auto reasonable = std::async(std::launch::async, [&] {
        return readPaced(server.port(), kReply, 64 * 1024, std::chrono::milliseconds(10), 256 * 1024);
    });
    const PacedRead slow = trickle.get();
    const auto cutAfter = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(slow.cut) << "the trickle reader took " << slow.bytes << " bytes";
    EXPECT_LT(slow.bytes, kReply / 4);
    EXPECT_LT(cutAfter, std::chrono::seconds(15));
    const PacedRead steady = reasonable.get();
    EXPECT_FALSE(steady.cut) << "the reasonable reader got only " << steady.bytes << " bytes";
    EXPECT_EQ(owner->returned.load(), 2 * kReply) << "both replies gave their memory back";
}

TEST(Server, AbsoluteFormTargetIsReducedToItsPath) {
    TestServer server(echo());
    RawClient client(server.port());
    auto reply =
        client.exchange("GET http://example.com/api/v1/query?query=up HTTP/1.1\r\nHost: example.com\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "GET /api/v1/query?query=up size=0 complete=yes pattern=yes body=");
}

TEST(Server, RouterRepliesOverTheWireAndHeadHasNoBody) {
    auto router = std::make_shared<Router>();
    router->handle("GET", "/api/v1/query", echo());
    TestServer server([router](Request& r, RequestBody& body, ResponseWriter& w) { return router->serve(r, body, w); });
    RawClient client(server.port());
    auto head = client.exchange("HEAD /api/v1/query HTTP/1.1\r\nHost: x\r\n\r\n", true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 405u);
    EXPECT_EQ(head->header("Allow"), "GET, OPTIONS");
    EXPECT_EQ(head->header("Content-Length"), "19");
    // Had any body bytes followed, this reply would not parse.
    auto redirect = client.exchange(get("/api/v1/query/?x=1"));
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 301u);
    EXPECT_EQ(redirect->header("Location"), "/api/v1/query?x=1");
    EXPECT_EQ(redirect->body, "<a href=\"/api/v1/query?x=1\">Moved Permanently</a>.\n\n");
    auto missing = client.exchange(get("/nowhere"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404u);
    EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST(Server, ThrowingHandlerGets500AndServingGoesOn) {
    const auto answer = [](Request& r, ResponseWriter& w) -> boost::asio::awaitable<void> {
        if (r.path == "/throw") throw std::runtime_error("handler failure");
        w.write("fine");
        co_return;
    };
    // A handler may also throw when called, before it has a coroutine to
    // hand back (a router, say, that routes before it awaits anything).
    TestServer server([answer](Request& r, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
        if (r.path == "/throw-at-call") throw std::runtime_error("handler failure");
        return answer(r, w);
    });
    for (const char* path : {"/throw", "/throw-at-call"}) {
        RawClient failing(server.port());
        auto reply = failing.exchange(get(path));
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 500u) << path;
        EXPECT_TRUE(failing.waitForClose()) << path;

        RawClient next(server.port());
        reply = next.exchange(get("/ok"));
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->body, "fine") << path;
    }
}

TEST(Server, CancellationFiresWhenTheCallerGoesAway) {
    auto outcome = std::make_shared<std::promise<bool>>();
    auto started = std::make_shared<std::promise<void>>();
    TestServer server([outcome, started](Request& r, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
        auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                 std::chrono::seconds(30));
        // The callback may run on another thread than the timer's: post the cancel there.
        auto subscription = r.cancellation.subscribe([timer] {
            boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        });
        started->set_value();
        co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        outcome->set_value(r.cancellation.cancelled());
        w.write("late");
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/slow")));
    ASSERT_EQ(started->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    client.close();
    auto result = outcome->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST(Server, CancellationStaysQuietForACallerThatWaitsAndPipelines) {
    TestServer server([](Request& r, RequestBody&, ResponseWriter& w) -> boost::asio::awaitable<void> {
        if (r.path == "/slow") {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
            co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
        w.write(r.path + (r.cancellation.cancelled() ? " cancelled" : " live"));
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/slow")));
    // Sent while the first handler waits: read ahead by the watcher, kept for later.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(client.send(get("/next")));
    auto first = client.readReply();
    auto second = client.readReply();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "/slow live");
    EXPECT_EQ(second->body, "/next live");
}

TEST(Server, SecondListenOnTheSameAddressFails) {
    TestServer server(echo());
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    auto second = Server::listen(address, echo(), ServerOptions{.threads = 1});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "listen tcp " + address + ": bind: address already in use");
    // The first one is unharmed.
    RawClient client(server.port());
    ASSERT_TRUE(client.send(get("/")));
    EXPECT_TRUE(client.readReply());
}

TEST(Server, StopEndsServeWithSuccess) {
    auto server = Server::listen("127.0.0.1:0", echo(), ServerOptions{.threads = 1});
    ASSERT_TRUE(server) << server.error();
    auto served = std::async(std::launch::async, [&] { return server.value()->serve(); });
    RawClient idle(server.value()->port());  // an open connection does not hold serve() up
    server.value()->stop();
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(served.get().ok());
}

}  // namespace
}  // namespace platform::http
