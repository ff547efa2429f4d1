// readHeader's time limit holds for a header read in many pieces, also when
// the limit passes while the completion of a read that took bytes is still
// queued behind the limit's own: that read is not cut, so the next must not
// be waited for.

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

namespace platform::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ReadHeader, ALimitThatPassesBehindACompletedReadStillEndsTheHeader) {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket caller(context);
    caller.connect(acceptor.local_endpoint());
    tcp::socket socket = acceptor.accept();

    boost::beast::flat_buffer buffer(64 * 1024);
    HeaderArena arena;
    RequestParser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(arena.allocator()));
    parser.header_limit(64 * 1024);
    const HeaderLimits limits{64 * 1024, 1000, 50ms};
    PendingWatches pending;
    PeerWatch watch(socket, buffer, 64 * 1024, pending);
    budget::Lease lease;
    platform::async::Deadline deadline(context.get_executor());
    IdleConnections idle;
    IdleLimit idleLimit(deadline, idle);

    // Gives up on the header if readHeader never comes back by itself.
    asio::steady_timer guard(context, 3s);
    guard.async_wait([&](boost::system::error_code ec) {
        if (!ec) socket.cancel();
    });

    HeaderOutcome outcome = HeaderOutcome::complete;
    bool returned = false;
    std::chrono::steady_clock::duration took{};
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            outcome = co_await readHeader(socket, buffer, parser, limits, watch, lease, idleLimit, deadline);
            took = std::chrono::steady_clock::now() - started;
            returned = true;
            guard.cancel();
        },
        asio::detached);

    // The header begins, and the reader's next read waits.
    asio::write(caller, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    context.poll();
    // More of it than one read takes, and the worker busy until the limit
    // is due: the reactor then finds the bytes and the timer at once. The
    // reads that follow take bytes already there and complete behind the
    // limit's own completion, which cuts none of them.
    std::string fields;
    while (fields.size() < 8 * 1024) fields += "X-Filler: " + std::string(100, 'x') + "\r\n";
    asio::post(context, [&] {
        asio::write(caller, asio::buffer(fields));
        std::this_thread::sleep_for(100ms);
    });
    context.run();

    ASSERT_TRUE(returned);
    EXPECT_EQ(outcome, HeaderOutcome::timedOut);
    EXPECT_LT(took, 2s) << "ended by its own limit, not by the guard";
}

}  // namespace
}  // namespace platform::http
