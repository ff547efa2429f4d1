// Reads that report a drained socket to the reactor: after a read that left
// nothing (the kernel's count of unread bytes is 0) the next read waits for
// the socket instead of trying first, so every way bytes or an end can come
// after it must still reach that read - bytes sent before the next read
// starts, whether or not the reactor has polled in between, an end of
// stream that came with the last bytes or after them, urgent data, and a
// peer on another thread whose writes land at any moment against reads that
// sometimes fill their room and sometimes not. A reset that came with the
// last bytes is not in the count; what goes on with a message takes it with
// a receive that does not wait.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/drained_read.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Two ends of one loopback connection; `far` is used blocking, from the test.
struct Pair {
    explicit Pair(asio::io_context& context) : near(context), far(context) {
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        far.connect(acceptor.local_endpoint());
        acceptor.accept(near);
        near.set_option(tcp::no_delay(true));
        far.set_option(tcp::no_delay(true));
        counted = countUnreadBytes(near.native_handle());
    }
    bool counted = false;
    tcp::socket near;
    tcp::socket far;
};

struct Got {
    boost::system::error_code ec;
    std::string bytes;
};

// One read of `near` through DrainedRead, with `room` bytes of room.
asio::awaitable<void> readOnce(tcp::socket& socket, std::size_t room, std::optional<Got>& got) {
    std::string buffer(room, '\0');
    auto [ec, n] = co_await socket.async_read_some(DrainedRead(asio::buffer(buffer)), kTuple);
    buffer.resize(n);
    got = Got{ec, std::move(buffer)};
}

// Runs one read to its end, or gives up after a while: a read that waits for
// a readiness that never comes is the fault these tests look for.
std::optional<Got> readWithin(asio::io_context& io, tcp::socket& socket, std::size_t room) {
    std::optional<Got> got;
    asio::co_spawn(io, readOnce(socket, room, got), asio::detached);
    io.restart();
    for (auto until = std::chrono::steady_clock::now() + 5s; !got && std::chrono::steady_clock::now() < until;) {
        io.run_for(10ms);
        io.restart();
    }
    return got;
}

TEST(DrainedRead, BytesSentAfterAShortReadReachTheNextRead) {
    for (const bool pollBetween : {false, true}) {
        SCOPED_TRACE(pollBetween ? "the reactor polled before the next read" : "the next read started at once");
        asio::io_context io;
        Pair pair(io);
        asio::write(pair.far, asio::buffer(std::string("first")));
        auto first = readWithin(io, pair.near, 64);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(first->ec);
        EXPECT_EQ(first->bytes, "first") << "a short read: the socket is drained";

        asio::write(pair.far, asio::buffer(std::string("second")));
        if (pollBetween) {
            std::this_thread::sleep_for(5ms);  // the readiness is there to be polled
            io.restart();
            io.poll();
        }
        auto second = readWithin(io, pair.near, 64);
        ASSERT_TRUE(second.has_value()) << "the read after a short one waited for bytes that had come";
        EXPECT_FALSE(second->ec);
        EXPECT_EQ(second->bytes, "second");
    }
}

TEST(DrainedRead, AnEndOrAResetAfterAShortReadEndsTheNextRead) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "a reset" : "an end of stream");
        asio::io_context io;
        Pair pair(io);
        asio::write(pair.far, asio::buffer(std::string("last")));
        auto first = readWithin(io, pair.near, 64);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->bytes, "last");

        if (reset) pair.far.set_option(asio::socket_base::linger(true, 0));
        pair.far.close();
        auto second = readWithin(io, pair.near, 64);
        ASSERT_TRUE(second.has_value()) << "the end was never seen";
        EXPECT_TRUE(second->ec);
        EXPECT_TRUE(second->bytes.empty());
        const boost::system::error_code expected =
            reset ? boost::system::error_code(asio::error::connection_reset) : boost::system::error_code(asio::error::eof);
        EXPECT_EQ(second->ec, expected);
    }
}

// An end or a reset that comes with the last bytes, before they are read:
// the receive that takes the bytes also takes the end of stream (or leaves
// the error for the next receive), yet returns the bytes with no error, and
// no readiness is left to come. The next read must still see the end at once.
struct EndWithLastBytes {
    const char* name;
    bool reset;
    bool readWaitsFirst;  // the first read is waiting when bytes and end arrive
};

void expectEndSeenAfterLastBytes(const EndWithLastBytes& c) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pair pair(io);
    std::optional<Got> first;
    auto sendLastAndEnd = [&] {
        asio::write(pair.far, asio::buffer(std::string("last")));
        if (c.reset) {
            pair.far.set_option(asio::socket_base::linger(true, 0));
            pair.far.close();
        } else {
            pair.far.shutdown(tcp::socket::shutdown_send);
        }
        std::this_thread::sleep_for(5ms);  // both are in the socket
    };
    if (c.readWaitsFirst) {
        asio::co_spawn(io, readOnce(pair.near, 64, first), asio::detached);
        io.poll();  // the read tried, found nothing and waits
        ASSERT_FALSE(first.has_value());
        sendLastAndEnd();
        for (auto until = std::chrono::steady_clock::now() + 5s; !first && std::chrono::steady_clock::now() < until;) {
            io.run_for(10ms);
            io.restart();
        }
    } else {
        sendLastAndEnd();
        // The readiness of bytes and end is taken in with no read waiting.
        asio::steady_timer poll(io, 5ms);
        poll.async_wait([](boost::system::error_code) {});
        io.run();
        io.restart();
        first = readWithin(io, pair.near, 64);
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes, "last");
    if (c.reset) {
        // What a read that goes on with a message does first.
        char room[64];
        const Received now = receiveNow(pair.near.native_handle(), asio::buffer(room));
        EXPECT_EQ(now.bytes, 0u);
        EXPECT_EQ(now.ec, boost::system::error_code(asio::error::connection_reset));
        return;
    }
    auto second = readWithin(io, pair.near, 64);
    ASSERT_TRUE(second.has_value()) << "the end came with the last bytes and was never seen";
    EXPECT_EQ(second->ec, boost::system::error_code(asio::error::eof));
}

TEST(DrainedRead, AnEndThatCameWithTheLastBytesIsSeenNext) {
    for (const EndWithLastBytes& c :
         {EndWithLastBytes{"end, read tried at once", false, false}, EndWithLastBytes{"end, read waiting", false, true},
          EndWithLastBytes{"reset, read tried at once", true, false},
          EndWithLastBytes{"reset, read waiting", true, true}}) {
        expectEndSeenAfterLastBytes(c);
    }
}

// Urgent data stops a receive short of what is left behind it.
TEST(DrainedRead, BytesLeftBehindUrgentDataReachTheNextRead) {
    asio::io_context io;
    Pair pair(io);
    ASSERT_TRUE(pair.counted) << "the kernel gives no count of unread bytes";
    asio::write(pair.far, asio::buffer(std::string("abc")));
    pair.far.send(asio::buffer(std::string("U")), asio::socket_base::message_out_of_band);
    asio::write(pair.far, asio::buffer(std::string("rest")));
    std::this_thread::sleep_for(5ms);
    asio::steady_timer poll(io, 5ms);
    poll.async_wait([](boost::system::error_code) {});
    io.run();
    auto first = readWithin(io, pair.near, 64);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes, "abc");
    auto second = readWithin(io, pair.near, 64);
    ASSERT_TRUE(second.has_value()) << "the bytes after the urgent byte were never read";
    EXPECT_EQ(second->bytes, "rest");
}

// A read that fills its room leaves the rest to the next read, at once.
TEST(DrainedRead, AFullReadLeavesTheRestForTheNextRead) {
    asio::io_context io;
    Pair pair(io);
    ASSERT_TRUE(pair.counted) << "the kernel gives no count of unread bytes";
    asio::write(pair.far, asio::buffer(std::string("0123456789")));
    // The reactor takes in the readiness first: the bytes left after the
    // first read bring no readiness of their own.
    std::this_thread::sleep_for(5ms);
    asio::steady_timer poll(io, 5ms);
    poll.async_wait([](boost::system::error_code) {});
    io.run();
    auto first = readWithin(io, pair.near, 4);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->bytes, "0123");
    auto second = readWithin(io, pair.near, 64);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->bytes, "456789");
}

// The peer writes from its own thread, in pieces of random size with random
// pauses, while the reads have a room that some pieces fill and most do not:
// every byte arrives, in order, and no read is left waiting.
TEST(DrainedRead, EveryByteOfAPeerOnAnotherThreadArrivesInOrder) {
    asio::io_context io;
    Pair pair(io);
    constexpr std::size_t kPieces = 20000;
    std::mt19937 random(25);
    std::vector<std::string> pieces;
    std::size_t total = 0;
    for (std::size_t i = 0; i < kPieces; ++i) {
        std::string piece(1 + random() % 1500, '\0');
        for (auto& c : piece) c = static_cast<char>('a' + random() % 26);
        total += piece.size();
        pieces.push_back(std::move(piece));
    }
    std::string expected;
    for (const auto& piece : pieces) expected += piece;

    std::thread writer([&] {
        std::mt19937 pauses(7);
        for (const auto& piece : pieces) {
            boost::system::error_code ec;
            asio::write(pair.far, asio::buffer(piece), ec);
            if (ec) return;  // the reader gave up
            if (pauses() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(pauses() % 50));
        }
    });
    std::string received;
    boost::system::error_code failed;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::string room(1024, '\0');
            while (received.size() < total) {
                auto [ec, n] = co_await pair.near.async_read_some(DrainedRead(asio::buffer(room)), kTuple);
                if (ec) {
                    failed = ec;
                    co_return;
                }
                received.append(room, 0, n);
            }
        },
        asio::detached);
    for (auto until = std::chrono::steady_clock::now() + 20s;
         received.size() < total && !failed && std::chrono::steady_clock::now() < until;) {
        io.run_for(10ms);
        io.restart();
    }
    pair.near.close();  // a writer still blocked fails and ends
    writer.join();
    EXPECT_FALSE(failed) << failed.message();
    ASSERT_EQ(received.size(), total) << "a read waited for bytes that had come";
    EXPECT_TRUE(received == expected) << "bytes arrived out of order or changed";
}

}  // namespace
}  // namespace platform::async
