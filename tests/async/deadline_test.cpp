// Deadline, the one time limit a connection's waits share: the operation
// that ends first is left alone, the limit that passes first cancels the
// operation bound to it (and only while it is bound), an eviction ends it
// the same way, another party's cancellation is not taken for the limit,
// and a write the limit cuts reports exactly what it wrote.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/deadline.h"

namespace platform::async {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Two ends of one loopback connection.
struct Pair {
    explicit Pair(asio::io_context& context) : near(context), far(context) {
        tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        near.connect(acceptor.local_endpoint());
        acceptor.accept(far);
    }
    tcp::socket near;
    tcp::socket far;
};

// Runs `body` on `context` to its end.
template <typename Body>
void runToEnd(asio::io_context& context, Body body) {
    bool done = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await body();
            done = true;
        },
        asio::detached);
    context.run();
    ASSERT_TRUE(done);
}

// The read of `socket` bound to `deadline`, with a byte sent to it after
// `sendAfter` (none when nullopt).
asio::awaitable<boost::system::error_code> boundRead(Pair& pair, Deadline& deadline,
                                                     std::optional<std::chrono::milliseconds> sendAfter) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer sender(executor);
    if (sendAfter) {
        sender.expires_after(*sendAfter);
        sender.async_wait([&pair](boost::system::error_code ec) {
            if (!ec) asio::write(pair.far, asio::buffer("x", 1));
        });
    }
    char byte = 0;
    auto [ec, n] = co_await pair.near.async_read_some(asio::buffer(&byte, 1), deadline.bind(kTuple));
    sender.cancel();
    co_return ec;
}

// Runs `body(pair, deadline)` on a connection of its own to its end. The
// limit goes with the body's end, as a connection's goes with its owner: a
// cleared limit keeps its timer's wait until then.
template <typename Body>
void withLimit(Body body) {
    asio::io_context context;
    Pair pair(context);
    std::optional<Deadline> deadline(context.get_executor());
    runToEnd(context, [&]() -> asio::awaitable<void> {
        co_await body(pair, *deadline);
        deadline.reset();
    });
}

TEST(Deadline, TheFirstToEndDecidesAndOnlyTheLimitCountsAsPassed) {
    struct Case {
        const char* name;
        std::chrono::milliseconds limit;
        std::optional<std::chrono::milliseconds> sendAfter;
        bool cancelled;
    };
    const Case cases[] = {
        {"the operation ends first", 10s, 10ms, false},
        {"the limit passes first", 20ms, std::nullopt, true},
        {"the limit passes first, the byte comes later", 20ms, 500ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::system::error_code ec;
        bool passed = false;
        bool cleared = false;
        bool passedAfterClear = true;
        const auto started = std::chrono::steady_clock::now();
        withLimit([&](Pair& pair, Deadline& deadline) -> asio::awaitable<void> {
            deadline.expiresAfter(c.limit);
            ec = co_await boundRead(pair, deadline, c.sendAfter);
            passed = deadline.passed();
            cleared = deadline.clear();
            passedAfterClear = deadline.passed();
        });
        EXPECT_EQ(ec == asio::error::operation_aborted, c.cancelled) << ec.message();
        EXPECT_EQ(!ec, !c.cancelled) << ec.message();
        EXPECT_EQ(passed, c.cancelled);
        EXPECT_EQ(cleared, c.cancelled) << "clear() tells whether it had passed";
        EXPECT_FALSE(passedAfterClear) << "cleared";
        const auto ran = std::chrono::steady_clock::now() - started;
        if (c.cancelled) {
            EXPECT_GE(ran, c.limit);
        } else {
            EXPECT_LT(ran, c.limit / 2) << "the timer's wait goes with the Deadline, leaving its context no work";
        }
    }
}

TEST(Deadline, CancellationFromOutside) {
    // An eviction ends the bound wait as the limit would; another party's
    // cancellation of the operation is not the limit's.
    for (const bool evicted : {true, false}) {
        SCOPED_TRACE(evicted ? "expireNow" : "the socket's own cancel");
        boost::system::error_code ec;
        bool passed = false;
        withLimit([&](Pair& pair, Deadline& deadline) -> asio::awaitable<void> {
            asio::steady_timer outside(co_await asio::this_coro::executor, 20ms);
            outside.async_wait([&](boost::system::error_code) {
                if (evicted) {
                    deadline.expireNow();
                } else {
                    pair.near.cancel();
                }
            });
            deadline.expiresAfter(10s);
            ec = co_await boundRead(pair, deadline, std::nullopt);
            passed = deadline.passed();
        });
        EXPECT_EQ(ec, asio::error::operation_aborted);
        EXPECT_EQ(passed, evicted);
    }
}

TEST(Deadline, ALimitSetAnewOrClearedNeverReachesALaterOperation) {
    asio::io_context context;
    Pair pair(context);
    Deadline deadline(context.get_executor());
    boost::system::error_code afterReset;
    boost::system::error_code afterClear;
    bool expireNowWhileClear = false;
    runToEnd(context, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor);
        // Set short, then anew: the first setting's end does nothing.
        deadline.expiresAfter(5ms);
        deadline.expiresAfter(10s);
        pause.expires_after(30ms);
        co_await pause.async_wait(kTuple);
        afterReset = co_await boundRead(pair, deadline, 30ms);
        // Set short, then cleared: an operation bound afterwards has no limit.
        deadline.expiresAfter(5ms);
        deadline.clear();
        afterClear = co_await boundRead(pair, deadline, 60ms);
        // While cleared, an eviction has nothing to end.
        deadline.expireNow();
        expireNowWhileClear = deadline.passed();
    });
    EXPECT_FALSE(afterReset) << afterReset.message();
    EXPECT_FALSE(afterClear) << afterClear.message();
    EXPECT_FALSE(expireNowWhileClear);
}

TEST(Deadline, ALimitEndsAtItsOwnTimeWhicheverWasSetBefore) {
    // The timer keeps the wait of an earlier setting: a limit set before
    // that wait ends must still end on time, one set after it no earlier.
    struct Case {
        const char* name;
        std::chrono::milliseconds first;
        bool clearFirst;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"earlier than a cleared limit", 10s, true, 40ms},
        {"later than a cleared limit", 20ms, true, 150ms},
        {"later than the limit it replaces", 20ms, false, 150ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::system::error_code ec;
        bool passed = false;
        std::chrono::steady_clock::duration took{};
        withLimit([&](Pair& pair, Deadline& deadline) -> asio::awaitable<void> {
            deadline.expiresAfter(c.first);
            if (c.clearFirst) deadline.clear();
            const auto started = std::chrono::steady_clock::now();
            deadline.expiresAfter(c.limit);
            ec = co_await boundRead(pair, deadline, std::nullopt);
            took = std::chrono::steady_clock::now() - started;
            passed = deadline.passed();
        });
        EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
        EXPECT_TRUE(passed);
        EXPECT_GE(took, c.limit);
        EXPECT_LT(took, 5s) << "ended by its own limit, not a later one";
    }
}

TEST(Deadline, AnOperationBoundAfterItsLimitPassedIsCutOnceStarted) {
    // The limit passes while nothing is bound to it (as when the bound
    // operation's completion is already queued behind the limit's own):
    // it cuts nothing then, and so must cut the next operation bound under
    // the same setting, which would otherwise wait without a limit.
    boost::system::error_code ec;
    bool passedBefore = false;
    std::chrono::steady_clock::duration took{};
    withLimit([&](Pair& pair, Deadline& deadline) -> asio::awaitable<void> {
        deadline.expiresAfter(20ms);
        asio::steady_timer pause(co_await asio::this_coro::executor, 60ms);
        co_await pause.async_wait(kTuple);
        passedBefore = deadline.passed();
        const auto started = std::chrono::steady_clock::now();
        ec = co_await boundRead(pair, deadline, 2s);
        took = std::chrono::steady_clock::now() - started;
    });
    EXPECT_TRUE(passedBefore);
    EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
    EXPECT_LT(took, 1s);
}

TEST(Deadline, AnEndingEndsAWaitThatIsNotAnOperationOfItsOwnAndOnlyWhileItLives) {
    asio::io_context context;
    Deadline deadline(context.get_executor());
    asio::steady_timer someoneElses(context);
    boost::system::error_code ended;
    boost::system::error_code afterwards;
    int endings = 0;
    runToEnd(context, [&]() -> asio::awaitable<void> {
        deadline.expiresAfter(20ms);
        {
            const Deadline::Ending ending(deadline, [&] {
                ++endings;
                someoneElses.cancel();
            });
            someoneElses.expires_after(10s);
            std::tie(ended) = co_await someoneElses.async_wait(kTuple);
        }
        deadline.clear();
        // The Ending is gone: a limit that passes now runs nothing.
        deadline.expiresAfter(5ms);
        someoneElses.expires_after(50ms);
        std::tie(afterwards) = co_await someoneElses.async_wait(kTuple);
        deadline.clear();
    });
    EXPECT_EQ(ended, asio::error::operation_aborted);
    EXPECT_FALSE(afterwards) << afterwards.message();
    EXPECT_EQ(endings, 1);
}

TEST(Deadline, AWriteTheLimitCutsReportsExactlyWhatItWroteSoNoneIsLostOrSentTwice) {
    asio::io_context context;
    Pair pair(context);
    // Small buffers, so that the reader's not reading stops the writer
    // part-way through.
    pair.near.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    pair.far.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    std::string payload(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + (i * 7919) % 26);

    Deadline deadline(context.get_executor());
    boost::system::error_code cut;
    std::size_t written = 0;
    std::string received;
    runToEnd(context, [&]() -> asio::awaitable<void> {
        deadline.expiresAfter(100ms);
        std::tie(cut, written) = co_await asio::async_write(pair.near, asio::buffer(payload), deadline.bind(kTuple));
        deadline.clear();
        // The reader takes everything; the writer sends the rest from where
        // the cut write said it stopped.
        received.reserve(payload.size());
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                char chunk[64 * 1024];
                for (;;) {
                    auto [ec, n] = co_await pair.far.async_read_some(asio::buffer(chunk), kTuple);
                    received.append(chunk, n);
                    if (ec) co_return;
                }
            },
            asio::detached);
        auto [ec, n] = co_await asio::async_write(pair.near, asio::buffer(payload.data() + written, payload.size() - written), kTuple);
        EXPECT_FALSE(ec) << ec.message();
        pair.near.shutdown(tcp::socket::shutdown_send);
    });
    EXPECT_EQ(cut, asio::error::operation_aborted);
    EXPECT_GT(written, 0U);
    EXPECT_LT(written, payload.size());
    ASSERT_EQ(received.size(), payload.size());
    EXPECT_TRUE(received == payload) << "the bytes arrived in order, each once";
}

}  // namespace
}  // namespace platform::async
