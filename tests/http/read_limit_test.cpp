// A wait of many reads under one time limit (a header arriving in pieces,
// the drain before a close) ends at the limit, also when the limit passes
// while the completion of a read that took bytes is still queued behind the
// limit's own: that read is not cut, so the next must not be waited for.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/header_arena.h"
#include "platform/http/header_reader.h"
#include "platform/http/pending_watches.h"
#include "platform/http/reply_sender.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The connection's two ends, the limit of its side, and a guard that ends
// its reads if the code under test never comes back by itself.
struct LimitedConnection {
    LimitedConnection() {
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        caller.connect(acceptor.local_endpoint());
        acceptor.accept(socket);
        guard.async_wait([this](boost::system::error_code ec) {
            if (!ec) socket.cancel();
        });
    }

    // Runs `body` to its end; how long it took.
    template <typename Body>
    std::chrono::steady_clock::duration run(Body body) {
        bool returned = false;
        std::chrono::steady_clock::duration took{};
        const auto started = std::chrono::steady_clock::now();
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                co_await body();
                took = std::chrono::steady_clock::now() - started;
                returned = true;
                guard.cancel();
            },
            asio::detached);
        context.poll();
        // More than one read takes, with the worker busy until the limit is
        // due: the reactor then finds the bytes and the timer at once, and
        // the reads that follow take bytes already there, completing behind
        // the limit's own completion, which cuts none of them.
        asio::post(context, [this] {
            asio::write(caller, asio::buffer(std::string(sent, 'x')));
            std::this_thread::sleep_for(busyFor);
        });
        context.run();
        EXPECT_TRUE(returned);
        return took;
    }

    asio::io_context context;
    tcp::socket caller{context};
    tcp::socket socket{context};
    platform::async::Deadline deadline{context.get_executor()};
    asio::steady_timer guard{context, 3s};
    std::size_t sent = 64 * 1024;
    std::chrono::milliseconds busyFor{100};
};

TEST(ReadLimit, AHeaderInPiecesEndsAtItsLimit) {
    LimitedConnection c;
    boost::beast::flat_buffer buffer(256 * 1024);
    HeaderArena arena;
    RequestParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(arena.allocator()));
    parser.header_limit(128 * 1024);
    const HeaderLimits limits{128 * 1024, 100000, 50ms};
    PendingWatches pending;
    PeerWatch watch(c.socket, buffer, 256 * 1024, pending);
    // Room enough for all of it: only the limit can end the header.
    budget::HeaderBudget headers(64 * 1024 * 1024);
    budget::Lease lease = headers.lease();
    IdleConnections idle;
    IdleLimit idleLimit(c.deadline, idle);
    // The header begins, so its own limit counts.
    asio::write(c.caller, asio::buffer(std::string("GET / HTTP/1.1\r\nX-Filler: ")));

    HeaderOutcome outcome = HeaderOutcome::complete;
    const auto took = c.run([&]() -> asio::awaitable<void> {
        outcome = co_await readHeader(c.socket, buffer, parser, limits, watch, lease, idleLimit, c.deadline);
    });
    EXPECT_EQ(outcome, HeaderOutcome::timedOut);
    EXPECT_LT(took, 2s) << "ended by its own limit, not by the guard";
}

TEST(ReadLimit, TheDrainBeforeACloseEndsAtItsLimit) {
    LimitedConnection c;
    c.busyFor = 600ms;  // past the drain's limit
    const auto took = c.run([&]() -> asio::awaitable<void> { co_await lingeringClose(c.socket, c.deadline); });
    EXPECT_FALSE(c.socket.is_open());
    EXPECT_LT(took, 2s) << "ended by its own limit, not by the guard";
}

}  // namespace
}  // namespace platform::http
